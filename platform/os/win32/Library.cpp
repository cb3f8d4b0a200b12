// Dynamic libraries of the Win32 flavour: LoadLibraryW with the system's own
// search order (the program's folder, the folder of SetDllDirectoryW, then the
// system's folders).
#include "veltro/os/Library.h"

#include <windows.h>

#include "LastError.h"
#include "veltro/os/Error.h"
#include "veltro/os/Text.h"

namespace veltro::os {

bool setDllDirectory(const std::wstring& directory) {
    if (directory.find(L'\0') != std::wstring::npos) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    if (SetDllDirectoryW(directory.empty() ? nullptr : directory.c_str()) == 0) {
        detail::keepLastError();
        return false;
    }
    return true;
}

std::wstring dllDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetDllDirectoryW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return {};
    return std::wstring(buffer, length);
}

Library Library::load(const std::wstring& fileName) {
    // No error dialog for a library that cannot be loaded: the caller logs it.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = fileName.empty() ? nullptr : LoadLibraryW(fileName.c_str());
    const DWORD error = module == nullptr ? (fileName.empty() ? ERROR_MOD_NOT_FOUND : GetLastError()) : 0;
    SetErrorMode(previousMode);
    if (module == nullptr) {
        setLastError(error);
        Library failed;
        failed.failure_ = narrow(fileName) + ": " + systemErrorText(error);
        return failed;
    }
    setLastError(kErrorSuccess);
    return Library(static_cast<void*>(module));
}

Library::Library(Library&& other) noexcept : handle_(other.handle_), failure_(std::move(other.failure_)) {
    other.handle_ = nullptr;
}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = other.handle_;
        failure_ = std::move(other.failure_);
        other.handle_ = nullptr;
    }
    return *this;
}

Library::~Library() { unload(); }

void* Library::symbol(const char* name) const {
    if (handle_ == nullptr) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr) {
        detail::keepLastError();
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void Library::unload() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

}  // namespace veltro::os
