// What veltro-client asks of the system about processes, files and standard
// streams: posix/System.cpp (signals, /proc) and win32/System.cpp (console
// control events); Child.cpp keeps processes for both with the seam's
// ChildProcess. The stop signals and programFolder of Support.h live in the
// flavour files too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "veltro/os/Child.h"
#include "veltro/os/Status.h"

namespace veltro::tool {

// A process this tool started. Destroying the object lets go of it; the
// process runs on.
class Child {
public:
    Child() = default;

    // Starts the agent apart from this tool: a terminal's or console's stop
    // keys are not its business. Its command line is `commandLine` as the one
    // argument (POSIX) or as the whole command line (Windows, the way a
    // launcher passes it); its standard input is empty and its output and
    // errors are appended to `output`. On failure, why in the system's words.
    static veltro::os::Result<Child> startDetached(const std::string& program, const std::string& commandLine,
                                                   const std::string& output);
    // Runs the agent's check of `commandLine` ("--check" and the fields, the
    // way the agent is then started) and waits for it, at most `timeoutMs`
    // (then it is ended). Its output is discarded; its errors go to this
    // tool's standard error when `showErrors`, else they are discarded. Its
    // exit code, or empty when it did not end by itself.
    static std::optional<int> runCheck(const std::string& program, const std::string& commandLine, bool showErrors,
                                       uint32_t timeoutMs);
    // Starts `command` (the program, looked up on the PATH, and its
    // arguments) with this tool's standard streams.
    static veltro::os::Result<Child> startCommand(const std::vector<std::string>& command);

    explicit operator bool() const;
    uint32_t pid() const;
    // Without waiting: true once it has ended; `how` says how ("exit code 3",
    // "signal 9") and `exitCode` is what a shell would report for it.
    bool ended(std::string& how, int& exitCode);
    // Ends it: asks first when `ask` (SIGTERM; Windows cannot ask), and after
    // 5 s or at once ends it outright; waits until it has ended.
    void stop(bool ask);
    // Passes on the stop this tool was asked for (the same signal; on Windows
    // the console already gave the child the same event).
    void forwardStop(int signalNumber);

private:
    // Why, when `process` did not start.
    static veltro::os::Result<Child> adopt(veltro::os::Child process);

    veltro::os::Child process_;
};

// A regular file that this user may run (on Windows `path` may leave out
// ".exe").
bool isExecutableFile(const std::string& path);
// Opens `path` for appending, creating it private to the user, and closes it
// again; a failure says why in the system's words.
veltro::os::Status canAppendTo(const std::string& path);
// Where output goes that nobody reads.
const char* discardedOutput();
uint32_t currentProcessId();
// Standard input and output carry bytes as they are (Windows would translate
// line ends in text mode).
void useBinaryStandardStreams();
// The stream is a terminal (a live view may redraw it, progress may show).
bool isTerminal(std::FILE* stream);
// Reads what `file` holds or has been sent, up to `size` bytes, straight from
// its descriptor (nothing of `file`'s own buffer: read it with this alone),
// waiting at most `waitMs` for the first byte: how many were read, 0 at the
// end of the input, kInputError on an error (errno says why) or kNoInputYet
// when none came in time or a signal came first. On Windows it waits for
// input without bound, as a blocking read does.
inline constexpr long kInputError = -1;
inline constexpr long kNoInputYet = -2;
long readInput(std::FILE* file, char* data, std::size_t size, uint32_t waitMs);

}  // namespace veltro::tool
