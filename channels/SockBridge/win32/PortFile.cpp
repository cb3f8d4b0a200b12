#include "channels/SockBridge/PortFile.h"

#include <windows.h>

#include <cstdint>

#include "channels/SockBridge/Crypto.h"
#include "veltro/os/Error.h"
#include "veltro/os/Text.h"

namespace VeltroVirtualChannel::sockbridge {

using veltro::os::widen;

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
    DWORD failure = ok ? 0 : GetLastError();
    CloseHandle(handle);
    if (ok && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return {};
    if (failure == 0) failure = GetLastError();
    DeleteFileW(temporary.c_str());
    return veltro::os::Status::systemFailure(failure);
}

}  // namespace VeltroVirtualChannel::sockbridge
