// Dynamic libraries.
//
// Library file names are written as on Windows (`SockBridge.dll`). On Windows
// they are loaded as they are; on POSIX a name ending in ".dll" is loaded from
// the same folder as the shared object with ".so" in its place
// (`SockBridge.dll` -> `SockBridge.so`). A bare file name is looked for in the
// program's own folder, then in the folder set with setDllDirectory, then on
// the system's library path.
#pragma once

#include <string>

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
    // Loads the library. On failure the result is empty and lastError() is
    // kErrorModNotFound (126) for a missing file (on Windows the system's code
    // for any other failure).
    static Library load(const std::wstring& fileName);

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
