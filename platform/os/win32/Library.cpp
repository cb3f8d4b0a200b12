// Dynamic libraries of the Win32 flavour: LoadLibraryW with the system's own
// search order (the program's folder, the folder of SetDllDirectoryW, then the
// system's folders); a library named by its path is checked first.
#include "veltro/os/Library.h"

#include <windows.h>

#include "LastError.h"
#include "veltro/os/Error.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Handle.h"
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

namespace {

// Why the library file `path` may not be loaded, or empty when it may: the
// check of FileAccess.h, the one SockBridge applies to its configuration.
std::string whyNotLoadable(HANDLE file, const std::wstring& path) {
    const FileAccess access = fileAccess(file);
    if (!access.ownedByUser && !access.ownedBySystem) {
        return narrow(path) + " belongs to " + access.owner +
               ", neither the agent's user nor the system: it is not loaded";
    }
    if (access.othersMayWrite) {
        return narrow(path) + " can be changed by other accounts (" + access.permissions + "): it is not loaded";
    }
    return {};
}

}  // namespace

Result<Library> Library::load(const std::wstring& fileName) {
    // A library named by its path (the channel library in the user's own
    // folder) is checked before it is loaded, and stays open, shared for
    // reading alone, until the system has loaded it: nobody can change or
    // replace the file in between. A bare name is the system's to find.
    Handle guard;
    if (fileName.find_first_of(L"\\/") != std::wstring::npos) {
        guard = Handle(CreateFileW(fileName.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!guard) {
            const DWORD error = GetLastError();
            const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            return Status::failure(missing ? kErrorModNotFound : error,
                                   narrow(fileName) + ": " + systemErrorText(error));
        }
        std::string refusal = whyNotLoadable(guard.get(), fileName);
        if (!refusal.empty()) return Status::failure(kErrorAccessDenied, std::move(refusal));
    }
    // No error dialog for a library that cannot be loaded: the caller logs it.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = fileName.empty() ? nullptr : LoadLibraryW(fileName.c_str());
    const DWORD error = module == nullptr ? (fileName.empty() ? ERROR_MOD_NOT_FOUND : GetLastError()) : 0;
    SetErrorMode(previousMode);
    if (module == nullptr) return Status::failure(error, narrow(fileName) + ": " + systemErrorText(error));
    return Library(static_cast<void*>(module));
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
