// Starting a child process: the one way the agent, the command-line tool and
// the tests start programs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veltro/os/Handle.h"

namespace veltro::os {

// Where one of the child's standard streams goes.
struct StreamTarget {
    enum class Kind {
        Inherited,  // this process's own stream
        Discarded,  // /dev/null or NUL (empty input, output nobody reads)
        Replaced,   // the file `path`, created or emptied, private to the user
        Appended,   // the file `path`, created or appended to, private to the user
        AsOutput,   // standard error only: where standard output goes
    };
    Kind kind = Kind::Inherited;
    std::string path;

    static StreamTarget inherited() { return {}; }
    static StreamTarget discarded() { return {Kind::Discarded, {}}; }
    static StreamTarget replacing(std::string file) { return {Kind::Replaced, std::move(file)}; }
    static StreamTarget appendingTo(std::string file) { return {Kind::Appended, std::move(file)}; }
    static StreamTarget asOutput() { return {Kind::AsOutput, {}}; }
};

struct ProcessOptions {
    // A path (Windows: ".exe" may be left out), or with `searchPath` a name
    // the system looks up (POSIX: on the PATH; Windows: the caller's folder,
    // the current folder, the system's folders, then the PATH).
    std::string program;
    bool searchPath = false;
    // The arguments after the program's name, each one argument as the child
    // reads it (Windows: quoted the way the C runtime splits command lines).
    std::vector<std::string> arguments;
    // Windows: the arguments, joined by blanks, are the whole command line,
    // without the program's name, the way a launcher passes them (commandLine()
    // in the child returns them as they are). No effect on POSIX.
    bool bareCommandLine = false;
    // Added to, or replacing entries of, this process's environment.
    std::map<std::string, std::string> environment;
    StreamTarget input;
    StreamTarget output;
    StreamTarget error;
    // Apart from this process's terminal or console, whose stop keys are not
    // the child's business: a session of its own (POSIX), a process group of
    // its own without a console window (Windows).
    bool detached = false;
    // POSIX: no signal blocked and SIGINT, SIGTERM, SIGHUP and SIGPIPE at
    // their default action, whatever this process did with them. Windows has
    // nothing to reset.
    bool defaultSignals = false;
    // POSIX: the child is killed when the thread that started it ends (a test
    // that is killed leaves nothing running). Windows: no effect.
    bool endWithParent = false;
};

// A started process. On POSIX it is a child of the caller, which reaps it
// (waitpid); on Windows `process` holds its handle, to wait on it and read its
// exit code.
struct StartedProcess {
    uint32_t id = 0;
    Handle process;
    // Why it did not start: errno or GetLastError(), for systemErrorText().
    uint32_t systemError = 0;

    explicit operator bool() const { return id != 0; }
};

// Starts the program and returns at once. Empty on failure, with lastError()
// and `systemError` set.
StartedProcess startProcess(const ProcessOptions& options);

}  // namespace veltro::os
