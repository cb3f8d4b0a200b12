// Starting a child process on Windows: CreateProcessW with a command line
// quoted the way the C runtime splits it, and standard handles opened
// inheritable for the child alone.
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "veltro/os/Error.h"
#include "veltro/os/Spawn.h"
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One argument as the C runtime splits command lines: quoted when it holds
// blanks, quotes or nothing, with the backslashes before a quote doubled.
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

std::wstring commandLineOf(const ProcessOptions& options) {
    std::wstring line;
    if (options.bareCommandLine) {
        for (const std::string& argument : options.arguments) line += (line.empty() ? L"" : L" ") + widen(argument);
        return line;
    }
    line = quoted(widen(options.program));
    for (const std::string& argument : options.arguments) line += L" " + quoted(widen(argument));
    return line;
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

// The handle the child gets for one standard stream: opened here (owned by
// `opened`) or this process's own. False when the file cannot be opened.
bool streamHandle(const StreamTarget& stream, DWORD standard, HANDLE output, Handle& opened, HANDLE& handle) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    switch (stream.kind) {
    case StreamTarget::Kind::Inherited: handle = GetStdHandle(standard); return true;
    case StreamTarget::Kind::AsOutput: handle = output; return true;
    case StreamTarget::Kind::Discarded:
        opened.reset(CreateFileW(L"NUL", standard == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE, kShare,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
        break;
    case StreamTarget::Kind::Replaced:
        opened.reset(CreateFileW(widen(stream.path).c_str(), GENERIC_WRITE, kShare, &inheritable, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        break;
    case StreamTarget::Kind::Appended:
        opened.reset(CreateFileW(widen(stream.path).c_str(), FILE_APPEND_DATA, kShare, &inheritable, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        break;
    }
    handle = opened.get();
    return static_cast<bool>(opened);
}

bool inheritsAllStreams(const ProcessOptions& options) {
    return options.input.kind == StreamTarget::Kind::Inherited && options.output.kind == StreamTarget::Kind::Inherited &&
           options.error.kind == StreamTarget::Kind::Inherited;
}

StartedProcess failed(DWORD error) {
    setLastError(error == ERROR_PATH_NOT_FOUND ? kErrorFileNotFound : error);
    StartedProcess started;
    started.systemError = error;
    return started;
}

}  // namespace

// With `searchPath` the system finds the program from the command line (and
// adds ".exe"); otherwise it is the application name, ".exe" added when the
// path names no file without it.
StartedProcess startProcess(const ProcessOptions& options) {
    std::wstring application;
    if (!options.searchPath) {
        application = widen(options.program);
        if (!isFile(application) && isFile(application + L".exe")) application += L".exe";
    }
    const std::wstring line = commandLineOf(options);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    Handle input;
    Handle output;
    Handle error;
    const bool redirected = !inheritsAllStreams(options);
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        if (!streamHandle(options.input, STD_INPUT_HANDLE, nullptr, input, startup.hStdInput) ||
            !streamHandle(options.output, STD_OUTPUT_HANDLE, nullptr, output, startup.hStdOutput) ||
            !streamHandle(options.error, STD_ERROR_HANDLE, startup.hStdOutput, error, startup.hStdError)) {
            return failed(GetLastError());
        }
    }
    std::wstring block;
    DWORD flags = options.detached ? CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW : 0;
    if (!options.environment.empty()) {
        block = environmentBlock(options.environment);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION process{};
    // Wine reports a child that died before it ran any of its own code as an
    // internal error. That happens now and then while other processes start
    // and end beside it (this project's test suites under wine meet it in
    // some runs); nothing of the child has run, so it is started again, a
    // bounded number of times.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        std::wstring attemptLine = line;  // CreateProcessW may write into it
        if (CreateProcessW(options.searchPath ? nullptr : application.c_str(), attemptLine.data(), nullptr, nullptr,
                           redirected ? TRUE : FALSE, flags, block.empty() ? nullptr : block.data(), nullptr,
                           &startup, &process) != 0) {
            break;
        }
        const DWORD failure = GetLastError();
        if (failure != ERROR_INTERNAL_ERROR || attempt == kAttempts) return failed(failure);
        Sleep(10);
    }
    Handle thread(process.hThread);
    StartedProcess started;
    started.id = process.dwProcessId;
    started.process.reset(process.hProcess);
    return started;
}

}  // namespace veltro::os
