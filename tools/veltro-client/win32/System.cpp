// veltro-client's files and stop requests on Windows.
#include "tools/veltro-client/System.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "tools/veltro-client/Support.h"
#include "veltro/os/Error.h"
#include "veltro/os/Text.h"

namespace veltro::tool {

namespace {

using veltro::os::narrow;
using veltro::os::widen;

// Windows runs the console handler on a separate thread, so this is atomic. Zero means no stop was
// requested.
std::atomic<int> stopSignalNumber{0};

// Ctrl-C, Ctrl-Break and closing the console ask the command to stop, as
// SIGINT, SIGTERM and SIGHUP do elsewhere.
BOOL WINAPI onConsoleEvent(DWORD event) {
    // The stored values are the POSIX numbers for those signals, so stopSignal reports Ctrl-C as 2
    // here too. TRUE marks the event as handled, which keeps the default handler from ending the
    // process on Ctrl-C; FALSE passes other events on.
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

}  // namespace

void installStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool stopRequested() { return stopSignalNumber.load() != 0; }

int stopSignal() { return stopSignalNumber.load(); }

std::string programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // The length excludes the terminator, so this trims the unused padding. A failed call returns
    // 0, which leaves an empty path with no slash and so yields ".".
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string(".") : narrow(path.substr(0, slash));
}

void Child::forwardStop(int /*signalNumber: the console gave the child the same event*/) {}

bool isExecutableFile(const std::string& path) {
    const std::wstring wide = widen(path);
    // The second test accepts a name given without its extension: "bin\tool" passes when
    // "bin\tool.exe" exists. Only existence is checked, not permission to run.
    return isFile(wide) || isFile(wide + L".exe");
}

veltro::os::Status canAppendTo(const std::string& path) {
    // OPEN_ALWAYS creates a missing file and keeps the content of an existing one. The sharing
    // flags let the probe coexist with other readers and writers, provided their own sharing modes
    // allow it.
    const veltro::os::Handle file(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return veltro::os::Status::systemFailure(GetLastError());
    return {};
}

const char* discardedOutput() { return "NUL"; }

uint32_t currentProcessId() { return GetCurrentProcessId(); }

void useBinaryStandardStreams() {
    // Text mode would write each "\n" as "\r\n" and take Ctrl-Z in the input as its end,
    // corrupting binary data. This must run before any data passes through either stream.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

// _isatty promises only a nonzero value for a character device, not 1, hence the comparison with
// 0.
bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

long readInput(std::FILE* file, char* data, std::size_t size, uint32_t /*waitMs: an anonymous pipe cannot be waited on*/) {
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int got = _read(_fileno(file), data, wanted);
    return got < 0 ? kInputError : static_cast<long>(got);
}

}  // namespace veltro::tool
