#include "channels/common/Files.h"

#include <windows.h>

#include <cstdint>

#include "veltro/os/Error.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Text.h"

namespace VeltroVirtualChannel::channels {

namespace {

using veltro::os::widen;

}  // namespace

CheckedFile readCheckedFile(const std::string& path, std::size_t maxSize) {
    CheckedFile file;
    // Folders open too (FILE_FLAG_BACKUP_SEMANTICS), to be told apart below.
    HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        file.outcome = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? CheckedFile::Outcome::Missing
                                                                                       : CheckedFile::Outcome::Failed;
        file.error = veltro::os::systemErrorText(error);
        return file;
    }
    file.outcome = CheckedFile::Outcome::Read;
    BY_HANDLE_FILE_INFORMATION information{};
    file.regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &information) != 0 &&
                   (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    file.access = veltro::os::fileAccess(handle);
    LARGE_INTEGER size{};
    if (file.regular && GetFileSizeEx(handle, &size) != 0) file.size = static_cast<std::uint64_t>(size.QuadPart);
    if (file.regular && file.size <= maxSize) {
        file.bytes.resize(static_cast<std::size_t>(file.size));
        std::size_t have = 0;
        while (have < file.bytes.size()) {
            DWORD n = 0;
            if (ReadFile(handle, file.bytes.data() + have, static_cast<DWORD>(file.bytes.size() - have), &n, nullptr) ==
                    0 ||
                n == 0) {
                break;
            }
            have += n;
        }
        file.incomplete = have != file.bytes.size();
    }
    CloseHandle(handle);
    return file;
}

const char* ownerOnlyHint() { return "icacls <file> /inheritance:r /grant:r %USERNAME%:F"; }

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" of "C:\x\y", "\\server\share" of "\\server\share\x"; empty for a
// folder without either.
std::string_view rootOf(std::string_view folder) {
    if (folder.size() >= 2 && folder[1] == ':') return folder.substr(0, 2);
    if (folder.size() < 2 || !isSeparator(folder[0]) || !isSeparator(folder[1])) return {};
    std::size_t separators = 0;
    for (std::size_t i = 2; i < folder.size(); ++i) {
        if (isSeparator(folder[i]) && ++separators == 2) return folder.substr(0, i);
    }
    return folder;
}

}  // namespace

std::string resolvePath(const std::string& folder, std::string_view path) {
    const bool drive = path.size() >= 3 && path[1] == ':' && isSeparator(path[2]);
    const bool network = path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    if (drive || network || folder.empty()) return std::string(path);
    if (!path.empty() && isSeparator(path[0])) return std::string(rootOf(folder)) + std::string(path);
    return folder + "/" + std::string(path);
}

std::size_t lastPathSeparator(std::string_view path) { return path.find_last_of("/\\"); }

}  // namespace VeltroVirtualChannel::channels
