// How veltro-client starts processes, on both systems (System.h); waiting
// for them and ending them is in posix/ and win32/System.cpp.
#include "System.h"

#include "veltro/os/Error.h"

namespace veltro::tool {

using veltro::os::ProcessOptions;
using veltro::os::StreamTarget;

Child Child::adopt(veltro::os::StartedProcess process, std::string& error) {
    Child child;
    if (!process) {
        error = veltro::os::systemErrorText(process.systemError);
        return child;
    }
    child.process_ = std::move(process);
    return child;
}

// Detached from this tool's terminal or console, with the stop signals back at
// their defaults and none blocked.
Child Child::startDetached(const std::string& program, const std::string& commandLine, const std::string& output,
                           std::string& error) {
    ProcessOptions options;
    options.program = program;
    options.arguments = {commandLine};
    options.bareCommandLine = true;
    options.input = StreamTarget::discarded();
    options.output = StreamTarget::appendingTo(output);
    options.error = StreamTarget::asOutput();
    options.detached = true;
    options.defaultSignals = true;
    return adopt(veltro::os::startProcess(options), error);
}

// SIGPIPE back at its default, so that the command ends as usual on a closed
// output.
Child Child::startCommand(const std::vector<std::string>& command, std::string& error) {
    ProcessOptions options;
    if (command.empty()) {
        error = "no command";
        return {};
    }
    options.program = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    options.searchPath = true;
    options.defaultSignals = true;
    return adopt(veltro::os::startProcess(options), error);
}

Child::operator bool() const { return static_cast<bool>(process_); }
uint32_t Child::pid() const { return process_.id; }

}  // namespace veltro::tool
