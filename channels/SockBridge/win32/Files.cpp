/*
 * Reads a file up to a size limit along with the facts needed to judge it, resolves paths against
 * a folder, and replaces a file by way of a temporary one. readCheckedFile takes type, access,
 * size and bytes from one open handle, so they all describe the same file even if the name is
 * reassigned meanwhile. replaceFileContent writes to a new name built from randomBytes and then
 * renames it over the target. Narrow paths are widened for the Windows calls.
 */
#include "channels/SockBridge/Files.h"

#include <windows.h>

#include <cstdint>

#include "channels/SockBridge/Crypto.h"
#include "veltro/os/Error.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Text.h"

namespace VeltroVirtualChannel::sockbridge {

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
    // Says only that the file could be opened. Folders and files above maxSize get this outcome
    // too, without their bytes being read, so callers must also look at regular, size and
    // incomplete.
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
        // ReadFile may deliver less than asked for, so reading goes on until the buffer is full, a
        // call fails or the file ends early.
        while (have < file.bytes.size()) {
            DWORD n = 0;
            if (ReadFile(handle, file.bytes.data() + have, static_cast<DWORD>(file.bytes.size() - have), &n, nullptr) ==
                    0 ||
                n == 0) {
                break;
            }
            have += n;
        }
        // The buffer keeps its full size: if 60 of 100 bytes arrive, the last 40 stay zero and
        // this flag is set.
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
    // Starts behind the two leading separators. In "\\server\share\x" the second separator found
    // is the one after "share", where the root ends.
    for (std::size_t i = 2; i < folder.size(); ++i) {
        if (isSeparator(folder[i]) && ++separators == 2) return folder.substr(0, i);
    }
    return folder;
}

}  // namespace

// With folder "C:\cfg", "D:\k" stays as it is, "\k" becomes "C:\k" and "k" becomes "C:\cfg/k";
// Windows accepts both separators.
std::string resolvePath(const std::string& folder, std::string_view path) {
    const bool drive = path.size() >= 3 && path[1] == ':' && isSeparator(path[2]);
    const bool network = path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    if (drive || network || folder.empty()) return std::string(path);
    if (!path.empty() && isSeparator(path[0])) return std::string(rootOf(folder)) + std::string(path);
    return folder + "/" + std::string(path);
}

std::size_t lastPathSeparator(std::string_view path) { return path.find_last_of("/\\"); }

// The target is touched only by the final rename, so a failed write leaves the old content in
// place. The temporary file sits in the same folder, since this rename does not copy across
// volumes.
veltro::os::Status replaceFileContent(const std::string& path, const std::string& content) {
    const std::wstring target = widen(path);
    // A name from the system's generator, so that nobody can plant a file or
    // a link under it beforehand, and CREATE_NEW, which never opens one that
    // exists (nor follows a link) if someone did.
    std::uint8_t random[16];
    if (!randomBytes(random, sizeof random)) {
        return veltro::os::Status::failure(veltro::os::kErrorGenFailure,
                                           "no random name for the temporary file: the system's generator failed");
    }
    std::wstring temporary = target + L".";
    constexpr wchar_t kHex[] = L"0123456789abcdef";
    // Each byte becomes two digits, high half first: 0xA7 gives "a7", so 16 bytes give 32
    // characters.
    for (std::uint8_t byte : random) {
        temporary += kHex[byte >> 4];
        temporary += kHex[byte & 0x0F];
    }
    temporary += L".tmp";
    HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return veltro::os::Status::systemFailure(GetLastError());
    DWORD written = 0;
    const bool ok = WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) != 0 &&
                    written == content.size();
    // Fetched before CloseHandle, which could overwrite the last error.
    DWORD failure = ok ? 0 : GetLastError();
    CloseHandle(handle);
    // The handle must be closed by now: it was opened without sharing, which would block the
    // rename.
    if (ok && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return {};
    if (failure == 0) failure = GetLastError();
    DeleteFileW(temporary.c_str());
    return veltro::os::Status::systemFailure(failure);
}

}  // namespace VeltroVirtualChannel::sockbridge
