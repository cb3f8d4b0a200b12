// The user's folders: where local application data lives, and making
// folders, Win32 flavour.
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "Security.h"
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {
bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return !path.empty() && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

// %LOCALAPPDATA% when it is set (tests point it elsewhere), else the user's
// known local application-data folder; only when the folder exists.
std::string userLocalAppDir() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
    if (length > MAX_PATH) return {};
    std::wstring folder;
    if (length > 0) {
        folder.assign(buffer, length);
    } else if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer) == S_OK) {
        folder = buffer;
    }
    return isDirectory(folder) ? narrow(folder) : std::string();
}

const char* fileSeparator() { return "\\"; }

// Folders it makes are private to the user, like the named objects.
bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    const std::wstring wide = widen(path);
    std::size_t pos = 0;
    // Skip the root: "C:\", "\\server\share\" or a leading separator.
    if (wide.size() >= 2 && wide[1] == L':') {
        pos = 2;
    } else if (wide.rfind(L"\\\\", 0) == 0 || wide.rfind(L"//", 0) == 0) {
        pos = wide.find_first_of(L"\\/", 2);
        pos = pos == std::wstring::npos ? wide.size() : wide.find_first_of(L"\\/", pos + 1);
    }
    while (pos != std::wstring::npos && pos < wide.size()) {
        pos = wide.find_first_of(L"\\/", pos + 1);
        const std::wstring partial = wide.substr(0, pos);
        if (partial.empty() || isDirectory(partial)) continue;
        if (CreateDirectoryW(partial.c_str(), detail::privateObjectSecurity()) == 0 &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            const DWORD error = GetLastError();
            setLastError(error == ERROR_ACCESS_DENIED ? kErrorAccessDenied : kErrorFileNotFound);
            return false;
        }
    }
    if (!isDirectory(wide)) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    return true;
}

}  // namespace veltro::os
