// Process facts, handles, the command line and what the process shows its
// user, Win32 flavour.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwctype>

#include "veltro/os/Error.h"
#include "veltro/os/Handle.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"

namespace veltro::os {

void HandleTraits::close(Native handle) noexcept { CloseHandle(handle); }

uint32_t currentProcessId() { return GetCurrentProcessId(); }

uint32_t processStartMark(uint32_t pid) {
    if (pid == 0) return 0;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process) {
        // No such process; any other refusal (another user's process) says
        // that one runs.
        return GetLastError() == ERROR_INVALID_PARAMETER ? 0u : 1u;
    }
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return 0;
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user) == 0) return 1;
    const uint32_t mark = created.dwLowDateTime ^ created.dwHighDateTime;
    return mark > 1 ? mark : mark + 2;
}

uint64_t raiseHandleLimit() { return uint64_t{1} << 24; }  // the kernel's handles per process

void endProcess(uint32_t pid) {
    constexpr DWORD kGoneWaitMs = 5000;
    const Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return;
    TerminateProcess(process.get(), 137);
    WaitForSingleObject(process.get(), kGoneWaitMs);
}

void terminateCurrentProcess(uint32_t exitCode) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), exitCode);
    ExitProcess(exitCode);  // not reached
}

namespace {

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

std::wstring_view baseName(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

std::wstring modulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// True when `token` names this program: its path, or its file name with or
// without ".exe".
bool namesThisProgram(std::wstring_view token) {
    const std::wstring self = modulePath();
    if (token.empty() || self.empty()) return false;
    if (equalIgnoringCase(token, self)) return true;
    std::wstring_view name = baseName(token);
    std::wstring_view own = baseName(self);
    if (equalIgnoringCase(name, own)) return true;
    return own.size() > 4 && equalIgnoringCase(own.substr(own.size() - 4), L".exe") &&
           equalIgnoringCase(name, own.substr(0, own.size() - 4));
}

}  // namespace

// A launcher may pass the fields as the whole command line, without the
// program's name (CreateProcessW with the program as the application name):
// then the line is taken whole, as it is. A command line that starts with the
// program's name, as a shell writes it, is read as arguments instead (the C
// runtime's rules for quotes and backslashes) and the arguments after the
// name are joined by single blanks, as on every flavour.
std::wstring commandLine() {
    const wchar_t* raw = GetCommandLineW();
    std::wstring_view line = raw != nullptr ? raw : L"";
    std::wstring_view first;
    if (!line.empty() && line.front() == L'"') {
        const std::size_t close = line.find(L'"', 1);
        first = line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
    } else {
        first = line.substr(0, line.find_first_of(L" \t"));
    }
    if (!namesThisProgram(first)) return std::wstring(line);
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(raw, &count);
    if (arguments == nullptr) return {};
    std::wstring joined;
    for (int i = 1; i < count; ++i) {
        if (i > 1) joined += L' ';
        joined += arguments[i];
    }
    LocalFree(arguments);
    return joined;
}

void writeStandardError(const std::string& line) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Without a desktop to show it on (a service, a test run without a display)
// the box fails at once; the text then goes to the standard error handle, when
// the process has one, so that it is not lost.
void messageBox(const std::wstring& text, const std::wstring& caption) {
    // Failure is 0 (wine answers -1), acknowledgement IDOK.
    if (MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR) > 0) return;
    writeStandardError(narrow(caption) + ": " + narrow(text));
}

void showText(const std::string& text, const std::wstring& caption) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE &&
        WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0) {
        return;
    }
    MessageBoxW(nullptr, widen(text).c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

// Looked up at run time: older systems do not have it, and then the process
// does not run under WOW64.
bool isWow64Process() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) return false;
    const auto function =
        reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    return function != nullptr && function(GetCurrentProcess(), &wow64) != 0 && wow64 != FALSE;
}

}  // namespace veltro::os
