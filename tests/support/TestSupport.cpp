/*
 * Implements the POSIX side of the test helpers: temporary folders and files, the environment, a
 * guardian process, a size-limited shared memory sandbox and the listing and cleanup of a
 * session's named objects. The guardian is forked once by startProcessGuard and then driven
 * through a pipe, whose write end is state shared under a mutex. endWithTestProcess and letGo send
 * it one word each, and do nothing before it has started. The sandbox runs its body in a forked
 * child, so its mounts and environment changes never reach the test process.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "veltro/os/NamedObjects.h"

namespace veltro::test {

TempDir::TempDir() {
    char pattern[] = "/tmp/veltro-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable array.
    char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writePrivateFile(const std::string& path, const std::string& bytes) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Removing the old entry first means the bytes go into a new file, not through an existing
    // symbolic link.
    fs::remove(path, error);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    // The stream state covers a failed open, write or close. The permissions call has reset error,
    // so a failed remove does not count here.
    return out.good() && !error;
}

std::string binDir() {
    if (const char* dir = std::getenv("VELTRO_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string sleeperProgram() { return binDir() + "/test_sleeper"; }

void setEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

const char* appDataVariable() { return "XDG_DATA_HOME"; }

bool underWine() { return false; }

namespace {

// The guardian: a process forked from the test process that learns through a
// pipe which processes to end, and ends them when the pipe's last writer (the
// test process) is gone. Only async-signal-safe calls in it: the test process
// may have threads when it forks.
constexpr uint32_t kLetGo = 0x80000000u;

[[noreturn]] void guard(int commands) {
    // Nothing of the test process is held on to (sockets, regions, the
    // pipe's write end).
    for (int fd = 3; fd < 4096; ++fd) {
        // This also closes the inherited write end; if the guardian kept it, read would never
        // report end of file.
        if (fd != commands) ::close(fd);
    }
    constexpr std::size_t kMost = 1024;
    pid_t watched[kMost];
    std::size_t count = 0;
    uint32_t word = 0;
    for (;;) {
        // Words this small are written to a pipe atomically, so words from several threads do not
        // mix.
        const ssize_t got = ::read(commands, &word, sizeof word);
        if (got == sizeof word) {
            // The top bit is the command and the rest the pid: 0x800004D2 lets go of 1234,
            // 0x000004D2 watches it.
            const pid_t pid = static_cast<pid_t>(word & ~kLetGo);
            if ((word & kLetGo) != 0) {
                for (std::size_t i = 0; i < count; ++i) {
                    if (watched[i] == pid) watched[i] = watched[--count];
                }
            } else if (count < kMost) {
                watched[count++] = pid;
            }
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    // Whatever is still listed gets killed, so a pid must be let go once its process has ended,
    // before the system reuses the number.
    for (std::size_t i = 0; i < count; ++i) ::kill(watched[i], SIGKILL);
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(0);
}

std::mutex gGuardMutex;
int gGuardCommands = -1;  // the pipe's write end, under gGuardMutex

void tellGuardian(uint32_t word) {
    std::lock_guard lock(gGuardMutex);
    if (gGuardCommands < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(gGuardCommands, &word, sizeof word);
}

}  // namespace

void startProcessGuard() {
    std::lock_guard lock(gGuardMutex);
    if (gGuardCommands >= 0) return;
    int ends[2];
    // Close-on-exec keeps programs the tests start from holding the write end, which would delay
    // the guardian's end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t guardian = fork();
    // guard never returns, so only the test process continues below.
    if (guardian == 0) guard(ends[0]);
    ::close(ends[0]);
    if (guardian < 0) {
        ::close(ends[1]);
        return;
    }
    gGuardCommands = ends[1];
}

void endWithTestProcess(uint32_t pid) {
    // The pid must leave the top bit free for the command, and 0 is refused because kill(0) would
    // hit the guardian's whole process group.
    if (pid != 0 && pid < kLetGo) tellGuardian(pid);
}

void letGo(uint32_t pid) {
    if (pid != 0 && pid < kLetGo) tellGuardian(pid | kLetGo);
}

namespace {

bool writeWhole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// In a fresh mount namespace (and user namespace when not root), a tmpfs of
// `bytes` owned by us and closed to others becomes the runtime folder.
bool enterSmallSharedMemory(const std::string& folder, uint64_t bytes) {
    // Read before unshare: in a new user namespace the ids are unmapped until the maps are
    // written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // Without privileges the kernel accepts a gid_map only after setgroups is denied, so this
        // comes first.
        writeWhole("/proc/self/setgroups", "deny");
        // Maps one id to itself, for example "1000 1000 1", so file ownership looks unchanged
        // inside.
        if (!writeWhole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeWhole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    // Made private first, so that the tmpfs mount does not propagate out of this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    setEnvironment("XDG_RUNTIME_DIR", folder);
    return true;
}

}  // namespace

int runWithSmallSharedMemory(uint64_t bytes, const std::function<int()>& body) {
    // Reserved to report that the sandbox could not be set up; a body returning 77 would be taken
    // for that and give -1.
    constexpr int kNotAllowed = 77;
    constexpr auto kBodyBound = 120s;  // a body that hangs fails its test rather than the run
    const TempDir mountPoint;  // the child mounts over it; empty again once it has ended
    veltro::os::Child child = veltro::os::Child::fork([&] {
        if (!enterSmallSharedMemory(mountPoint.path(), bytes)) return kNotAllowed;
        return body();
    });
    if (!child) return -1;
    auto status = child.waitFor(kBodyBound);
    if (!status) status = child.stop(0ms);
    if (!status) return -1;
    return status->code == kNotAllowed && status->signal == 0 ? -1 : status->code;
}

void removeSessionLeftovers(const std::string& session) {
    {
        // The block ends the thread's session override before the folder goes; rmdir removes it
        // only when empty.
        veltro::os::ScopedThreadSession in(session);
        veltro::os::removeAbandonedObjects();
    }
    ::rmdir(veltro::os::sessionObjectFolder(session).c_str());
}

std::vector<std::string> objectsInSession() {
    const char* session = std::getenv("VELTRO_SESSION");
    return objectsInSession(session != nullptr ? session : "0");
}

std::vector<std::string> objectsInSession(const std::string& session) {
    const std::filesystem::path folder = veltro::os::sessionObjectFolder(session);
    std::vector<std::string> names;
    // With the error_code a missing folder gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace veltro::test
