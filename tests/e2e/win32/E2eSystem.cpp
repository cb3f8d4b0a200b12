// The end-to-end tests' system calls on Windows.
#include "E2eSystem.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "veltro/os/Text.h"

namespace veltro::test::e2e {

namespace {

// "D:P(A;;FA;;;<the user's SID>)": a protected access list with one entry,
// full access for the user running this process; empty when the user's SID
// cannot be had.
std::wstring ownerOnlyAccess() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return {};
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    const BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
    CloseHandle(token);
    wchar_t* sid = nullptr;
    if (got == 0 || ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid) == 0) {
        return {};
    }
    std::wstring access = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    return access;
}

}  // namespace

bool writePrivateFile(const std::string& path, const std::string& bytes) {
    const std::wstring access = ownerOnlyAccess();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (access.empty() ||
        ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1, &descriptor, nullptr) == 0) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::wstring wide = veltro::os::widen(path);
    DeleteFileW(wide.c_str());
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok != 0 && written == bytes.size();
}

void killProcess(uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return;
    TerminateProcess(process, 137);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
}

bool canAskToStop() { return false; }

void askToStop(ChildProcess& /*child: Windows has no request to stop for a process without a console*/) {}

const char* nullDevice() { return "NUL"; }

}  // namespace veltro::test::e2e
