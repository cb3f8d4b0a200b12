#include "veltro/os/Library.h"

#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "veltro/os/Text.h"
#include "veltro/os/Error.h"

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

Library Library::load(const std::wstring& fileName) {
    std::string name = sharedObjectName(narrow(fileName));
    std::string path;
    if (name.find('/') != std::string::npos) {
        path = name;
    } else if (!name.empty()) {
        std::string inProgram = programDirectory() + "/" + name;
        std::string inDirectory = narrow(dllDirectory()) + "/" + name;
        if (isFile(inProgram)) {
            path = inProgram;
        } else if (!dllDirectory().empty() && isFile(inDirectory)) {
            path = inDirectory;
        } else {
            path = name;  // the system's library path
        }
    }
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        setLastError(kErrorModNotFound);
        return {};
    }
    setLastError(kErrorSuccess);
    return Library(handle);
}

Library::Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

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
