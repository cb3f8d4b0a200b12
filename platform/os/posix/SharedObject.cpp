#include "SharedObject.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/common/ThreadSession.h"
#include "veltro/os/Error.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Handle.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"
#include "veltro/os/Time.h"

namespace veltro::os {

bool isValidObjectName(std::wstring_view name) {
    constexpr std::wstring_view kLocal = L"Local\\";
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    if (name.empty() || name.size() > kMaxObjectNameLength) return false;
    for (wchar_t c : name) {
        if (c < 0x20 || c > 0x7E || c == L'/' || c == L'\\') return false;
    }
    return true;
}

namespace detail {

namespace {

// How long an opener waits for a holder that is just removing the object.
constexpr uint32_t kRemovalWaitMs = 2000;

// The name of an object being made, before it is published.
constexpr const char* kTemporaryPrefix = ".new.";

std::string sessionName() {
    std::string session = ThreadSessionSlot::get();
    if (session.empty()) {
        const char* value = std::getenv("VELTRO_SESSION");
        session = value == nullptr || *value == '\0' ? "0" : value;
    }
    return isValidSessionName(session) ? session : std::string();
}

// Opens the session folder, creating it when missing if `create` (else a
// missing folder is kErrorFileNotFound: what only looks for objects leaves no
// empty folder behind), and checks that it is a real folder of ours that
// nobody else can enter. Empty on failure.
Handle openSessionDirectory(bool create) {
    std::string path = sessionDirectoryPath();
    if (path.empty()) {
        setLastError(kErrorInvalidName);
        return {};
    }
    Handle dir;
    // The session's last object may take the folder with it between its
    // making and its opening here; it is made again, a bounded number of times.
    for (int attempt = 0; attempt < 100 && !dir; ++attempt) {
        if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            setLastError(kErrorAccessDenied);
            return {};
        }
        dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir && errno != ENOENT) break;
        if (!dir && !create) {
            setLastError(kErrorFileNotFound);
            return {};
        }
    }
    struct stat st{};
    if (!dir || fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !fileAccess(dir.get()).ownerOnly()) {
        setLastError(kErrorAccessDenied);
        return {};
    }
    return dir;
}

std::string fileNameFor(ObjectKind kind, std::wstring_view name) {
    constexpr std::wstring_view kLocal = L"Local\\";
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    std::string file(1, static_cast<char>(kind));
    file += '.';
    file += narrow(name);
    return file;
}

bool sameFile(int directory, const std::string& fileName, int fd) {
    struct stat byName{};
    struct stat byHandle{};
    return fstatat(directory, fileName.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &byHandle) == 0 &&
           byName.st_dev == byHandle.st_dev && byName.st_ino == byHandle.st_ino;
}

// No holder at all: every process that held it died. As on Windows such an
// object no longer exists; its remains are removed and `fd` closed.
bool removeIfAbandoned(int directory, const std::string& fileName, Handle& fd) {
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (sameFile(directory, fileName, fd.get())) unlinkat(directory, fileName.c_str(), 0);
    fd.reset();
    return true;
}

// A regular file of this user that nobody else may open.
bool isPrivateFile(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fileAccess(fd).ownerOnly();
}

enum class OpenOutcome { Opened, Missing, Retry, Refused };

// Opens the existing object and takes a holder's shared lock on it.
OpenOutcome openExisting(int directory, const std::string& fileName, Handle& fdOut, uint64_t& sizeOut) {
    Handle fd(openat(directory, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return OpenOutcome::Missing;
        setLastError(kErrorAccessDenied);
        return OpenOutcome::Refused;
    }
    if (!isPrivateFile(fd.get())) {
        setLastError(kErrorAccessDenied);
        return OpenOutcome::Refused;
    }
    if (removeIfAbandoned(directory, fileName, fd)) return OpenOutcome::Missing;
    // Fails while the last holder is removing it right now.
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return OpenOutcome::Retry;
    struct stat st{};
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return OpenOutcome::Retry;
    fdOut = std::move(fd);
    sizeOut = static_cast<uint64_t>(st.st_size);
    return OpenOutcome::Opened;
}

// Creates the object under a temporary name, initialises it and links it
// under its real name.
enum class CreateOutcome { Created, Taken, FolderGone, Failed };

// `fdOut` holds the new object when Created; Taken: the name was taken
// meanwhile (retry); FolderGone: the session's last object took the folder
// with it since it was opened (open it again and retry).
CreateOutcome createNew(int directory, const std::string& fileName, uint64_t size,
                        const SharedObject::Initialiser& initialise, Handle& fdOut) {
    static std::atomic<uint32_t> counter{0};
    std::string temporary = kTemporaryPrefix + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    Handle fd(openat(directory, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == ENOENT) return CreateOutcome::FolderGone;
    if (!fd) {
        setLastError(kErrorAccessDenied);
        return CreateOutcome::Failed;
    }
    auto fail = [&](uint32_t error) {
        unlinkat(directory, temporary.c_str(), 0);
        setLastError(error);
        return CreateOutcome::Failed;
    };
    if (fchmod(fd.get(), 0600) != 0) return fail(kErrorAccessDenied);
    // The pages are reserved now: a folder whose file system cannot hold the
    // object refuses it here, instead of a signal at the first write to a
    // page that was never there.
    if (posix_fallocate(fd.get(), 0, static_cast<off_t>(size)) != 0) return fail(kErrorNotEnoughMemory);
    if (initialise) {
        void* memory = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (memory == MAP_FAILED) return fail(kErrorNotEnoughMemory);
        bool ok = initialise(memory);
        munmap(memory, static_cast<std::size_t>(size));
        if (!ok) return fail(kErrorInvalidParameter);
    }
    if (flock(fd.get(), LOCK_SH) != 0) return fail(kErrorAccessDenied);
    if (linkat(directory, temporary.c_str(), directory, fileName.c_str(), 0) != 0) {
        if (errno == EEXIST) {
            unlinkat(directory, temporary.c_str(), 0);
            return CreateOutcome::Taken;
        }
        return fail(kErrorAccessDenied);
    }
    unlinkat(directory, temporary.c_str(), 0);
    fdOut = std::move(fd);
    return CreateOutcome::Created;
}

// A creator's temporary file is abandoned when the process that made it
// ("<pid>" in ".new.<pid>.<n>") has ended.
bool creatorEnded(const std::string& temporary) {
    const std::size_t start = std::char_traits<char>::length(kTemporaryPrefix);
    const std::size_t end = temporary.find('.', start);
    if (end == std::string::npos || end == start || end - start > 9) return false;
    pid_t creator = 0;
    for (std::size_t i = start; i < end; ++i) {
        if (temporary[i] < '0' || temporary[i] > '9') return false;
        creator = creator * 10 + (temporary[i] - '0');
    }
    return kill(creator, 0) != 0 && errno == ESRCH;
}

// The names in the folder `directory`, "." and ".." left out; false when it
// cannot be read.
bool listFolder(int directory, std::vector<std::string>& names) {
    Handle listing(dup(directory));
    DIR* entries = listing ? fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) return false;
    listing.release();  // closedir closes it
    while (const dirent* entry = readdir(entries)) {
        const std::string fileName = entry->d_name;
        if (fileName != "." && fileName != "..") names.push_back(fileName);
    }
    closedir(entries);
    return true;
}

}  // namespace


std::string sessionDirectoryPath() { return sessionObjectFolder(sessionName()); }

}  // namespace detail

namespace {

// Where the session folders of this user live: the user's runtime folder
// ($XDG_RUNTIME_DIR), which nobody else can enter, so that nobody can make
// the folder of a session first; else /dev/shm, where anyone can, and a
// folder made there by another user is refused. A runtime folder that is not
// an absolute path to a folder of this user closed to everyone else is not
// used.
std::string sessionFolderParent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        std::string folder(runtime);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const Handle entry(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (entry && fileAccess(entry.get()).ownerOnly()) return folder;
    }
    return "/dev/shm";
}

}  // namespace

std::string sessionObjectFolder(const std::string& session) {
    if (!detail::isValidSessionName(session)) return {};
    return sessionFolderParent() + "/veltro-u" + std::to_string(geteuid()) + "-s" + session;
}

namespace detail {

SharedObject::SharedObject(Handle directory, std::string folder, Handle fd, std::string fileName, uint64_t size)
    : directory_(std::move(directory)), folder_(std::move(folder)), fd_(std::move(fd)), fileName_(std::move(fileName)),
      size_(size) {}

SharedObject::~SharedObject() {
    // Last holder: nobody else has the shared lock, so the exclusive one is
    // ours at once. Remove the name while holding it, so that an opener that
    // races with us waits and then finds the name gone.
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && sameFile(directory_.get(), fileName_, fd_.get())) {
        unlinkat(directory_.get(), fileName_.c_str(), 0);
        // The session's last object takes the folder with it (a folder that
        // holds anything else stays); the session's next object makes it
        // again, and one being made meanwhile opens it again (FolderGone).
        rmdir(folder_.c_str());
    }
}

std::unique_ptr<SharedObject> SharedObject::createOrOpen(ObjectKind kind, std::wstring_view name, uint64_t size,
                                                         const Initialiser& initialise, bool& existed) {
    existed = false;
    if (!isValidObjectName(name)) {
        setLastError(kErrorInvalidName);
        return nullptr;
    }
    if (size == 0) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const std::string folder = sessionDirectoryPath();
    Handle directory = openSessionDirectory(true);
    if (!directory) return nullptr;
    std::string fileName = fileNameFor(kind, name);
    uint64_t start = tickCount64();
    while (tickCount64() - start < kRemovalWaitMs) {
        Handle fd;
        uint64_t existingSize = 0;
        switch (openExisting(directory.get(), fileName, fd, existingSize)) {
        case OpenOutcome::Opened:
            existed = true;
            setLastError(kErrorAlreadyExists);
            return std::unique_ptr<SharedObject>(
                new SharedObject(std::move(directory), folder, std::move(fd), fileName, existingSize));
        case OpenOutcome::Refused: return nullptr;
        case OpenOutcome::Retry:
            sleepMs(1);
            continue;
        case OpenOutcome::Missing: break;
        }
        switch (createNew(directory.get(), fileName, size, initialise, fd)) {
        case CreateOutcome::Created:
            setLastError(kErrorSuccess);
            return std::unique_ptr<SharedObject>(
                new SharedObject(std::move(directory), folder, std::move(fd), fileName, size));
        case CreateOutcome::Failed: return nullptr;
        case CreateOutcome::Taken: break;
        case CreateOutcome::FolderGone:
            directory = openSessionDirectory(true);
            if (!directory) return nullptr;
            break;
        }
    }
    setLastError(kErrorTimeout);
    return nullptr;
}

std::unique_ptr<SharedObject> SharedObject::open(ObjectKind kind, std::wstring_view name) {
    if (!isValidObjectName(name)) {
        setLastError(kErrorInvalidName);
        return nullptr;
    }
    const std::string folder = sessionDirectoryPath();
    Handle directory = openSessionDirectory(false);
    if (!directory) return nullptr;
    std::string fileName = fileNameFor(kind, name);
    uint64_t start = tickCount64();
    while (tickCount64() - start < kRemovalWaitMs) {
        Handle fd;
        uint64_t size = 0;
        switch (openExisting(directory.get(), fileName, fd, size)) {
        case OpenOutcome::Opened:
            setLastError(kErrorSuccess);
            return std::unique_ptr<SharedObject>(
                new SharedObject(std::move(directory), folder, std::move(fd), fileName, size));
        case OpenOutcome::Refused: return nullptr;
        case OpenOutcome::Missing:
            setLastError(kErrorFileNotFound);
            return nullptr;
        case OpenOutcome::Retry:
            sleepMs(1);
            continue;
        }
    }
    setLastError(kErrorTimeout);
    return nullptr;
}

void* SharedObject::map(std::size_t length) const {
    if (length == 0 || length > size_) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    // The mapping gets an open file of its own, which holds no lock: a kernel
    // may let go of a killed process's mappings a while after the process has
    // ended and been reaped (seen with processes of several threads), and the
    // holder's lock, which goes with the last reference to its open file, must
    // not wait for that. While this object holds its lock nobody removes the
    // name; the file opened is checked to be the locked one all the same.
    const Handle unlocked(openat(directory_.get(), fileName_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!unlocked || !sameFile(directory_.get(), fileName_, fd_.get()) ||
        !sameFile(directory_.get(), fileName_, unlocked.get())) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, unlocked.get(), 0);
    if (memory == MAP_FAILED) {
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return memory;
}

}  // namespace detail

std::size_t removeAbandonedObjects() {
    const Handle directory = detail::openSessionDirectory(false);
    if (!directory) return 0;
    std::vector<std::string> names;
    if (!detail::listFolder(directory.get(), names)) return 0;
    std::size_t removed = 0;
    for (const std::string& fileName : names) {
        if (fileName.rfind(detail::kTemporaryPrefix, 0) == 0) {
            // A temporary file holds no lock while it is made: only a dead
            // creator's is removed.
            if (detail::creatorEnded(fileName) && unlinkat(directory.get(), fileName.c_str(), 0) == 0) ++removed;
            continue;
        }
        Handle fd(openat(directory.get(), fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        // Only our own private objects; anything else is left alone.
        if (!fd || !detail::isPrivateFile(fd.get())) continue;
        if (detail::removeIfAbandoned(directory.get(), fileName, fd)) ++removed;
    }
    return removed;
}

}  // namespace veltro::os
