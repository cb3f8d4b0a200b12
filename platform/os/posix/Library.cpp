#include "veltro/os/Library.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "veltro/os/Error.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Handle.h"
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {

std::mutex directoryMutex;
std::wstring directoryValue;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFile(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Why the library file `path` may not be loaded, or empty when it may: the
// file and every folder above it (links resolved) belong to this user or to
// root, and nobody else may write to them, except to a folder with the
// sticky bit, where others may add files but can neither remove nor replace
// ours. Else another user could plant code that we would run. `resolved`
// receives the path without links, which is what is loaded.
std::string whyNotLoadable(const std::string& path, std::string& resolved) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path + ": " + systemErrorText(static_cast<uint32_t>(errno));
    resolved = real;
    std::free(real);
    std::string current = resolved;
    for (bool file = true;; file = false) {
        const Handle entry(open(current.c_str(), O_PATH | O_CLOEXEC));
        if (!entry) return current + ": " + systemErrorText(static_cast<uint32_t>(errno));
        const FileAccess access = fileAccess(entry.get());
        if (access.systemError != 0) return current + ": " + systemErrorText(access.systemError);
        if (!access.ownedByUser && !access.ownedBySystem) {
            return current + " belongs to user " + std::to_string(access.ownerUid) +
                   ", neither the agent's user nor root: " + path + " is not loaded";
        }
        if (!access.trusted(!file)) return current + " can be written by other users: " + path + " is not loaded";
        if (current == "/") return {};
        const std::size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

std::string programDirectory() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// `SockBridge.dll` -> `SockBridge.so`; other names stay.
std::string sharedObjectName(std::string name) {
    if (endsWith(name, ".dll") || endsWith(name, ".DLL")) name.replace(name.size() - 4, 4, ".so");
    return name;
}

}  // namespace

bool setDllDirectory(const std::wstring& directory) {
    if (directory.find(L'\0') != std::wstring::npos) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    std::lock_guard lock(directoryMutex);
    directoryValue = directory;
    return true;
}

std::wstring dllDirectory() {
    std::lock_guard lock(directoryMutex);
    return directoryValue;
}

Result<Library> Library::load(const std::wstring& fileName) {
    const std::string name = sharedObjectName(narrow(fileName));
    if (name.empty()) return Status::failure(kErrorModNotFound, "no library name");

    // The file to load: a path as given, else the first of the search
    // folders that holds it. A folder that is not an absolute path (a
    // Windows folder such as "C:\Program Files" is one here) would be
    // taken from the working folder, which may be anybody's: it is never
    // searched, and neither is a relative path loaded.
    std::string path;
    if (name.find('/') != std::string::npos) {
        if (!isAbsolute(name)) {
            return Status::failure(kErrorAccessDenied, name + " is not an absolute path: it is not loaded");
        }
        if (!isFile(name)) return Status::failure(kErrorModNotFound, name + ": no such file");
        path = name;
    } else {
        const std::string folder = narrow(dllDirectory());
        for (const std::string& candidate : {programDirectory(), folder}) {
            if (isAbsolute(candidate) && isFile(candidate + "/" + name)) {
                path = candidate + "/" + name;
                break;
            }
        }
    }

    void* handle = nullptr;
    if (path.empty()) {
        // The system's library path, in the system's own order.
        handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            const std::string text = why != nullptr ? why : "";
            // "NAME: cannot open ...: No such file or directory" is the library
            // itself missing; a missing dependency names the dependency.
            if (text.empty() || (text.rfind(name + ": ", 0) == 0 && text.find(systemErrorText(ENOENT)) != std::string::npos)) {
                return Status::failure(kErrorModNotFound, name + ": not in the program's folder, the library folder "
                                                                "or on the system's library path");
            }
            return Status::failure(kErrorBadExeFormat, text);
        }
    } else {
        std::string resolved;
        std::string refusal = whyNotLoadable(path, resolved);
        if (!refusal.empty()) return Status::failure(kErrorAccessDenied, std::move(refusal));
        handle = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            return Status::failure(kErrorBadExeFormat, why != nullptr ? why : path + ": not loadable");
        }
    }
    return Library(handle);
}

Library::Library(Library&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Library::~Library() { unload(); }

void* Library::symbol(const char* name) const {
    void* address = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    if (address == nullptr) setLastError(kErrorProcNotFound);
    return address;
}

void Library::unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace veltro::os
