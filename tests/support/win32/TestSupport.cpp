// The test helpers of TestSupport.h on Windows.
#include "tests/support/TestSupport.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "veltro/os/Text.h"

namespace veltro::test {

using veltro::os::narrow;
using veltro::os::widen;

TempDir::TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring path = std::wstring(base, length) + L"veltro-test-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount());
        if (CreateDirectoryW(path.c_str(), nullptr) != 0) {
            path_ = narrow(path);
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(path_)), ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {

// "D:P(A;;FA;;;<the user's SID>)": a protected access list with one entry,
// full access for the user running this process; empty when the user's SID
// cannot be had.
std::wstring ownerOnlyAccess() {
    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) return {};
    const veltro::os::Handle token(raw);
    DWORD needed = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    const BOOL got = GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed);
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
    const std::wstring wide = widen(path);
    DeleteFileW(wide.c_str());
    const veltro::os::Handle file(
        CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    LocalFree(descriptor);
    if (!file) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return ok != 0 && written == bytes.size();
}

// Every binary of the project lands in one folder: the test program's own.
std::string binDir() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return narrow(path.substr(0, path.find_last_of(L"\\/")));
}

std::string sleeperProgram() { return binDir() + "/test_sleeper"; }

// _putenv_s changes the C runtime's copy (getenv) and the process's own
// environment (GetEnvironmentVariableW, child processes) together.
void setEnvironment(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void unsetEnvironment(const std::string& name) { _putenv_s(name.c_str(), ""); }

const char* appDataVariable() { return "LOCALAPPDATA"; }

void removeSessionLeftovers(const std::string& /*session: its objects went with their last holders*/) {}

void endWithTestProcess(uint32_t /*pid*/) {}
void letGo(uint32_t /*pid*/) {}
void startProcessGuard() {}

// Wine's ntdll exports its version; the system's does not.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

namespace {

// The kernel's object directory calls, which the documented API does not offer.
struct CountedString {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};
struct ObjectAttributes {
    ULONG length;
    HANDLE rootDirectory;
    CountedString* objectName;
    ULONG attributes;
    PVOID securityDescriptor;
    PVOID securityQualityOfService;
};
struct DirectoryEntry {
    CountedString name;
    CountedString typeName;
};
using NtOpenDirectoryObjectFn = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
using NtQueryDirectoryObjectFn = LONG(WINAPI*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG);
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001A);

template <typename Fn>
Fn ntdll(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

}  // namespace

// The objects of the session's part of the namespace ("veltro-s<S>/...", see
// the seam's ObjectNames.h), read from the session's object directory. A
// directory that cannot be read is reported as one entry that says so, so
// that a test expecting no objects fails rather than passes blindly.
std::vector<std::string> objectsInSession() {
    const char* session = std::getenv("VELTRO_SESSION");
    return objectsInSession(session != nullptr ? session : "0");
}

std::vector<std::string> objectsInSession(const std::string& session) {
    const std::wstring prefix = L"veltro-s" + widen(session) + L"/";
    DWORD sessionId = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &sessionId);
    std::wstring directory = L"\\Sessions\\" + std::to_wstring(sessionId) + L"\\BaseNamedObjects";
    const auto open = ntdll<NtOpenDirectoryObjectFn>("NtOpenDirectoryObject");
    const auto query = ntdll<NtQueryDirectoryObjectFn>("NtQueryDirectoryObject");
    CountedString name{static_cast<USHORT>(directory.size() * sizeof(wchar_t)),
                       static_cast<USHORT>(directory.size() * sizeof(wchar_t)), directory.data()};
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name, 0x40 /* case-insensitive */, nullptr, nullptr};
    HANDLE raw = nullptr;
    if (open == nullptr || query == nullptr || open(&raw, kDirectoryQuery, &attributes) < 0) {
        return {"<cannot read " + narrow(directory) + ">"};
    }
    const veltro::os::Handle handle(raw);
    std::vector<std::string> names;
    std::vector<BYTE> buffer(4096);
    ULONG context = 0;
    ULONG returned = 0;
    // One entry per call: wine answers only that way.
    for (bool first = true;; first = false) {
        const LONG status = query(handle.get(), buffer.data(), static_cast<ULONG>(buffer.size()), TRUE, first ? TRUE : FALSE,
                                  &context, &returned);
        if (status == kNoMoreEntries) break;
        if (status < 0) {
            names.push_back("<cannot read " + narrow(directory) + ">");
            break;
        }
        const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer.data());
        std::wstring object(entry->name.buffer, entry->name.length / sizeof(wchar_t));
        if (object.size() > prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), object.begin(),
                       [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); })) {
            names.push_back(narrow(object.substr(prefix.size())));
        }
    }
    return names;
}

}  // namespace veltro::test
