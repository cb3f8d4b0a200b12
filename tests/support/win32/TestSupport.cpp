// The test helpers of TestSupport.h on Windows.
#include "TestSupport.h"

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
    const std::wstring wide = widen(path);
    DeleteFileW(wide.c_str());
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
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

bool processEnded(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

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
    HANDLE handle = nullptr;
    if (open == nullptr || query == nullptr || open(&handle, kDirectoryQuery, &attributes) < 0) {
        return {"<cannot read " + narrow(directory) + ">"};
    }
    std::vector<std::string> names;
    std::vector<BYTE> buffer(4096);
    ULONG context = 0;
    ULONG returned = 0;
    // One entry per call: wine answers only that way.
    for (bool first = true;; first = false) {
        const LONG status = query(handle, buffer.data(), static_cast<ULONG>(buffer.size()), TRUE, first ? TRUE : FALSE,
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
    CloseHandle(handle);
    return names;
}

// ------------------------------------------------------------- ChildProcess

namespace {

// One argument as the C runtime splits command lines: quoted when it holds
// blanks, quotes or nothing, with the backslashes before a quote doubled.
std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

struct LessIgnoringCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
            return std::towupper(x) < std::towupper(y);
        });
    }
};

// The current environment with `changes` applied, as a sorted block.
std::wstring environmentBlock(const std::map<std::string, std::string>& changes) {
    std::map<std::wstring, std::wstring, LessIgnoringCase> merged;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        const std::size_t equals = text.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (equals != std::wstring::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (strings != nullptr) FreeEnvironmentStringsW(strings);
    for (const auto& [key, value] : changes) merged[widen(key)] = widen(value);
    std::wstring block;
    for (const auto& [key, value] : merged) block += key + L"=" + value + L'\0';
    block += L'\0';
    return block;
}

HANDLE openOutput(const std::string& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The command line is the program followed by the arguments, quoted as the C
// runtime reads them. The program may leave out ".exe": with no application
// name given, CreateProcessW adds it.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& stdoutFile,
                           const std::string& stderrFile) {
    std::wstring line = quoteArgument(widen(program));
    for (const auto& arg : args) line += L" " + quoteArgument(widen(arg));
    std::wstring block = environmentBlock(env);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE out = stdoutFile.empty() ? INVALID_HANDLE_VALUE : openOutput(stdoutFile);
    HANDLE err = stderrFile.empty() ? INVALID_HANDLE_VALUE : openOutput(stderrFile);
    const bool redirect = out != INVALID_HANDLE_VALUE || err != INVALID_HANDLE_VALUE;
    if (redirect) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out != INVALID_HANDLE_VALUE ? out : GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = err != INVALID_HANDLE_VALUE ? err : GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, redirect ? TRUE : FALSE, CREATE_UNICODE_ENVIRONMENT,
                       block.data(), nullptr, &startup, &process) != 0) {
        CloseHandle(process.hThread);
        handle_ = process.hProcess;
        pid_ = static_cast<pid_t>(process.dwProcessId);
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
}

ChildProcess::~ChildProcess() {
    if (handle_ != nullptr && !status_) {
        terminate();
        waitExit(5000ms);
    }
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds deadline) {
    if (status_ || handle_ == nullptr) return status_;
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0) {
        return status_;
    }
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    status_ = killedBy_ != 0 ? -killedBy_ : static_cast<int>(code);
    return status_;
}

// Windows has no signals: any of them ends the process at once.
void ChildProcess::kill(int signal) {
    if (handle_ == nullptr || status_) return;
    if (TerminateProcess(static_cast<HANDLE>(handle_), 128 + static_cast<UINT>(signal)) != 0) killedBy_ = signal;
}

void ChildProcess::terminate() { kill(9); }

}  // namespace veltro::test
