#include "SharedObject.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ThreadSession.h"
#include "veltro/os/Error.h"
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

std::string sessionName() {
    std::string session = ThreadSessionSlot::get();
    if (session.empty()) {
        const char* value = std::getenv("VELTRO_SESSION");
        session = value == nullptr || *value == '\0' ? "0" : value;
    }
    return isValidSessionName(session) ? session : std::string();
}

// Opens the session folder, creating it when missing, and checks that it is a
// real folder of ours that nobody else can enter. -1 on failure.
int openSessionDirectory() {
    std::string path = sessionDirectoryPath();
    if (path.empty()) {
        setLastError(kErrorInvalidName);
        return -1;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastError(kErrorAccessDenied);
        return -1;
    }
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        setLastError(kErrorAccessDenied);
        return -1;
    }
    struct stat st{};
    if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ::close(dir);
        setLastError(kErrorAccessDenied);
        return -1;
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

enum class OpenOutcome { Opened, Missing, Retry, Refused };

// Opens the existing object and takes a holder's shared lock on it.
OpenOutcome openExisting(int directory, const std::string& fileName, int& fdOut, uint64_t& sizeOut) {
    int fd = openat(directory, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return OpenOutcome::Missing;
        setLastError(kErrorAccessDenied);
        return OpenOutcome::Refused;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        setLastError(kErrorAccessDenied);
        return OpenOutcome::Refused;
    }
    // No holder at all: every process that held it died. As on Windows such an
    // object no longer exists; remove the remains.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (sameFile(directory, fileName, fd)) unlinkat(directory, fileName.c_str(), 0);
        ::close(fd);
        return OpenOutcome::Missing;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // The last holder is removing it right now.
        ::close(fd);
        return OpenOutcome::Retry;
    }
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        return OpenOutcome::Retry;
    }
    fdOut = fd;
    sizeOut = static_cast<uint64_t>(st.st_size);
    return OpenOutcome::Opened;
}

// Creates the object under a temporary name, initialises it and links it
// under its real name. Returns the held descriptor, -1 when the name was taken
// meanwhile (retry), or -2 on failure.
int createNew(int directory, const std::string& fileName, uint64_t size, const SharedObject::Initialiser& initialise) {
    static std::atomic<uint32_t> counter{0};
    std::string temporary = ".new." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = openat(directory, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastError(kErrorAccessDenied);
        return -2;
    }
    auto fail = [&](uint32_t error) {
        unlinkat(directory, temporary.c_str(), 0);
        ::close(fd);
        setLastError(error);
        return -2;
    };
    if (fchmod(fd, 0600) != 0) return fail(kErrorAccessDenied);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(kErrorNotEnoughMemory);
    if (initialise) {
        void* memory = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) return fail(kErrorNotEnoughMemory);
        bool ok = initialise(memory);
        munmap(memory, static_cast<std::size_t>(size));
        if (!ok) return fail(kErrorInvalidParameter);
    }
    if (flock(fd, LOCK_SH) != 0) return fail(kErrorAccessDenied);
    if (linkat(directory, temporary.c_str(), directory, fileName.c_str(), 0) != 0) {
        bool taken = errno == EEXIST;
        unlinkat(directory, temporary.c_str(), 0);
        ::close(fd);
        if (taken) return -1;
        setLastError(kErrorAccessDenied);
        return -2;
    }
    unlinkat(directory, temporary.c_str(), 0);
    return fd;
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
        struct stat st{};
        if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 077) == 0) {
            return folder;
        }
    }
    return "/dev/shm";
}

}  // namespace

std::string sessionObjectFolder(const std::string& session) {
    if (!detail::isValidSessionName(session)) return {};
    return sessionFolderParent() + "/veltro-u" + std::to_string(geteuid()) + "-s" + session;
}

namespace detail {

SharedObject::SharedObject(int directory, int fd, std::string fileName, uint64_t size)
    : directory_(directory), fd_(fd), fileName_(std::move(fileName)), size_(size) {}

SharedObject::~SharedObject() {
    // Last holder: nobody else has the shared lock, so the exclusive one is
    // ours at once. Remove the name while holding it, so that an opener that
    // races with us waits and then finds the name gone.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && sameFile(directory_, fileName_, fd_)) {
        unlinkat(directory_, fileName_.c_str(), 0);
    }
    ::close(fd_);
    ::close(directory_);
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
    int directory = openSessionDirectory();
    if (directory < 0) return nullptr;
    std::string fileName = fileNameFor(kind, name);
    uint64_t start = tickCount64();
    while (tickCount64() - start < kRemovalWaitMs) {
        int fd = -1;
        uint64_t existingSize = 0;
        switch (openExisting(directory, fileName, fd, existingSize)) {
        case OpenOutcome::Opened:
            existed = true;
            setLastError(kErrorAlreadyExists);
            return std::unique_ptr<SharedObject>(new SharedObject(directory, fd, fileName, existingSize));
        case OpenOutcome::Refused:
            ::close(directory);
            return nullptr;
        case OpenOutcome::Retry:
            sleepMs(1);
            continue;
        case OpenOutcome::Missing:
            break;
        }
        fd = createNew(directory, fileName, size, initialise);
        if (fd >= 0) {
            setLastError(kErrorSuccess);
            return std::unique_ptr<SharedObject>(new SharedObject(directory, fd, fileName, size));
        }
        if (fd == -2) {
            ::close(directory);
            return nullptr;
        }
    }
    ::close(directory);
    setLastError(kErrorTimeout);
    return nullptr;
}

std::unique_ptr<SharedObject> SharedObject::open(ObjectKind kind, std::wstring_view name) {
    if (!isValidObjectName(name)) {
        setLastError(kErrorInvalidName);
        return nullptr;
    }
    int directory = openSessionDirectory();
    if (directory < 0) return nullptr;
    std::string fileName = fileNameFor(kind, name);
    uint64_t start = tickCount64();
    while (tickCount64() - start < kRemovalWaitMs) {
        int fd = -1;
        uint64_t size = 0;
        switch (openExisting(directory, fileName, fd, size)) {
        case OpenOutcome::Opened:
            setLastError(kErrorSuccess);
            return std::unique_ptr<SharedObject>(new SharedObject(directory, fd, fileName, size));
        case OpenOutcome::Refused:
            ::close(directory);
            return nullptr;
        case OpenOutcome::Missing:
            ::close(directory);
            setLastError(kErrorFileNotFound);
            return nullptr;
        case OpenOutcome::Retry:
            sleepMs(1);
            continue;
        }
    }
    ::close(directory);
    setLastError(kErrorTimeout);
    return nullptr;
}

void* SharedObject::map(std::size_t length) const {
    if (length == 0 || length > size_) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (memory == MAP_FAILED) {
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return memory;
}

}  // namespace detail

}  // namespace veltro::os
