// veltro-client's processes, files and stop requests on Windows.
#include "System.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "Support.h"
#include "veltro/os/Error.h"
#include "veltro/os/Text.h"

namespace veltro::tool {

namespace {

using veltro::os::narrow;
using veltro::os::widen;

std::atomic<int> stopSignalNumber{0};

// Ctrl-C, Ctrl-Break and closing the console ask the command to stop, as
// SIGINT, SIGTERM and SIGHUP do elsewhere.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT: stopSignalNumber.store(2); return TRUE;
    case CTRL_BREAK_EVENT: stopSignalNumber.store(15); return TRUE;
    case CTRL_CLOSE_EVENT: stopSignalNumber.store(1); return TRUE;
    default: return FALSE;
    }
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One argument as the C runtime splits command lines.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

constexpr DWORD kAskWaitMs = 5000;

}  // namespace

void installStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool stopRequested() { return stopSignalNumber.load() != 0; }

int stopSignal() { return stopSignalNumber.load(); }

bool processAlive(pid_t pid) {
    if (pid <= 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

std::string programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string(".") : narrow(path.substr(0, slash));
}

struct Child::State {
    HANDLE process = nullptr;
    DWORD pid = 0;
    ~State() {
        if (process != nullptr) CloseHandle(process);
    }
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// A process group of its own, so that the console's Ctrl-C does not reach it;
// its standard input is NUL and its output and errors go to `output`.
Child Child::startDetached(const std::string& program, const std::string& commandLine, const std::string& output,
                           std::string& error) {
    std::wstring application = widen(program);
    if (!isFile(application) && isFile(application + L".exe")) application += L".exe";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);
    HANDLE out = CreateFileW(widen(output).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::wstring line = widen(commandLine);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                        &process);
    const DWORD failure = started ? 0 : GetLastError();
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    Child child;
    if (!started) {
        error = veltro::os::systemErrorText(failure);
        return child;
    }
    CloseHandle(process.hThread);
    child.state_ = std::make_unique<State>();
    child.state_->process = process.hProcess;
    child.state_->pid = process.dwProcessId;
    return child;
}

// The system looks the program up (the tool's folder, the current folder,
// the system's folders, then the PATH) and adds ".exe".
Child Child::startCommand(const std::vector<std::string>& command, std::string& error) {
    std::wstring line;
    for (const std::string& argument : command) line += (line.empty() ? L"" : L" ") + quoted(widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    Child child;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process) == 0) {
        error = veltro::os::systemErrorText(GetLastError());
        return child;
    }
    CloseHandle(process.hThread);
    child.state_ = std::make_unique<State>();
    child.state_->process = process.hProcess;
    child.state_->pid = process.dwProcessId;
    return child;
}

Child::operator bool() const { return state_ != nullptr; }
uint32_t Child::pid() const { return state_ ? state_->pid : 0; }

bool Child::ended(std::string& how, int& exitCode) {
    if (!state_) return true;
    if (WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    how = "exit code " + std::to_string(code);
    exitCode = static_cast<int>(code);
    return true;
}

// Windows has no signal that asks a process of another console group to
// stop: it is ended outright either way.
void Child::stop(bool /*ask*/) {
    if (!state_) return;
    if (WaitForSingleObject(state_->process, 0) == WAIT_OBJECT_0) return;
    TerminateProcess(state_->process, 1);
    WaitForSingleObject(state_->process, kAskWaitMs);
}

void Child::forwardStop(int /*signalNumber: the console gave the child the same event*/) {}

bool isExecutableFile(const std::string& path) {
    const std::wstring wide = widen(path);
    return isFile(wide) || isFile(wide + L".exe");
}

bool canAppendTo(const std::string& path, std::string& error) {
    HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = veltro::os::systemErrorText(GetLastError());
        return false;
    }
    CloseHandle(file);
    return true;
}

const char* discardedOutput() { return "NUL"; }

uint32_t currentProcessId() { return GetCurrentProcessId(); }

void useBinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool standardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace veltro::tool
