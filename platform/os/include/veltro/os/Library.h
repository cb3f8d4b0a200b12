// Dynamic libraries.
//
// Library file names are written as on Windows (`SockBridge.dll`). On Windows
// they are loaded as they are; on POSIX a name ending in ".dll" is loaded from
// the same folder as the shared object with ".so" in its place
// (`SockBridge.dll` -> `SockBridge.so`). A bare file name is looked for in the
// program's own folder, then in the folder set with setDllDirectory, then on
// the system's library path.
//
// On POSIX nothing is loaded from where another user could have put it: a
// search folder or a path that is not absolute (it would be taken from the
// working folder) is never used, and a file found by path or in a search
// folder is loaded only when it and every folder above it belong to the
// user or to root and nobody else may write to them (a folder with the
// sticky bit excepted). The system's library path is the system's own.
//
// On Windows a library named by its path (as the channel library in the
// user's folder is) is loaded only when its owner is the user, LocalSystem or
// the Administrators group and no other account may change it: the check of
// FileAccess.h, which SockBridge applies to its configuration. A bare name
// is the system's to find in its own order.
#pragma once

#include <string>

#include "veltro/os/Status.h"

namespace veltro::os {

// Sets the folder searched for libraries loaded by bare file name. An empty
// text restores the default search. Returns false on an unusable name.
bool setDllDirectory(const std::wstring& directory);
// The folder last set with setDllDirectory.
std::wstring dllDirectory();

// A loaded library; unloads it on destruction. Move-only.
class Library {
public:
    Library() = default;
    // Loads the library. On failure the status's code is kErrorModNotFound
    // (126) for a missing file, and its reason names the file and says why:
    // kErrorAccessDenied (5) for a file that is refused (above); on POSIX
    // kErrorBadExeFormat (193) for one that the system would not load, with
    // its own reason (dlerror()); on Windows otherwise the system's code and
    // its text.
    static Result<Library> load(const std::wstring& fileName);

    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    explicit operator bool() const { return handle_ != nullptr; }
    // The exported symbol, or null with lastError() kErrorProcNotFound (127).
    void* symbol(const char* name) const;
    void unload();

private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace veltro::os
