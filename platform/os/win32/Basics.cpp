// Errors, time, atomics, handles and process facts of the Win32 flavour.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <mutex>

#include "Security.h"
#include "veltro/os/Atomic.h"
#include "veltro/os/Error.h"
#include "veltro/os/Handle.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"
#include "veltro/os/Time.h"

namespace veltro::os {

namespace {

// The C++ runtime's threads library looks up the system's clock through the
// loader on its first timed wait. Were that first wait to come while another
// thread is inside a library load (the loader lock held, as when the host's
// initialisation thread loads a slow channel library), it would wait for the
// load to end, and a bounded wait would overrun its bound. One timed wait of
// no length at start-up does the look-up while nothing is being loaded.
const bool timedWaitsReady = [] {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock lock(mutex);
    condition.wait_until(lock, std::chrono::steady_clock::now());
    condition.wait_until(lock, std::chrono::system_clock::now());
    return true;
}();

}  // namespace

namespace {
// Kept apart from the thread's Windows error, which every later system call
// (the C runtime's included) may overwrite before the caller looks.
thread_local uint32_t tlsLastError = kErrorSuccess;
}  // namespace

uint32_t lastError() { return tlsLastError; }
void setLastError(uint32_t code) { tlsLastError = code; }

uint32_t errorFromSystem(uint32_t systemCode) { return systemCode; }

std::string systemErrorText(uint32_t systemCode) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, systemCode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(systemCode);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return narrow(message);
}

uint32_t tickCount() { return GetTickCount(); }
uint64_t tickCount64() { return GetTickCount64(); }
void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

// LONG is the 32-bit integer of the interlocked operations.
static_assert(sizeof(LONG) == sizeof(int32_t));

int32_t atomicIncrement(int32_t* address) { return InterlockedIncrement(reinterpret_cast<volatile LONG*>(address)); }
int32_t atomicDecrement(int32_t* address) { return InterlockedDecrement(reinterpret_cast<volatile LONG*>(address)); }
int32_t atomicExchange(int32_t* address, int32_t value) {
    return InterlockedExchange(reinterpret_cast<volatile LONG*>(address), value);
}
int32_t atomicCompareExchange(int32_t* address, int32_t value, int32_t expected) {
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(address), value, expected);
}
int32_t atomicLoad(const int32_t* address) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(address)).load(std::memory_order_acquire);
}
void atomicStore(int32_t* address, int32_t value) {
    std::atomic_ref<int32_t>(*address).store(value, std::memory_order_release);
}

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
