// How veltro-client starts, watches and ends processes, on both systems
// (System.h); passing a stop on is in posix/ and win32/System.cpp.
#include "System.h"

#include "Support.h"
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"

namespace veltro::tool {

using veltro::os::ProcessOptions;
using veltro::os::StreamTarget;

namespace {

// How long a child asked to stop has before it is ended outright.
constexpr std::chrono::milliseconds kAskWait{5000};

}  // namespace

veltro::os::Result<Child> Child::adopt(veltro::os::Child process) {
    if (!process) return veltro::os::Status::systemFailure(process.systemError());
    Child child;
    child.process_ = std::move(process);
    return child;
}

// Detached from this tool's terminal or console, with the stop signals back at
// their defaults and none blocked.
veltro::os::Result<Child> Child::startDetached(const std::string& program, const std::string& commandLine,
                                               const std::string& output) {
    ProcessOptions options;
    options.program = program;
    options.arguments = {commandLine};
    options.bareCommandLine = true;
    options.input = StreamTarget::discarded();
    options.output = StreamTarget::appendingTo(output);
    options.error = StreamTarget::asOutput();
    options.detached = true;
    options.defaultSignals = true;
    return adopt(veltro::os::Child::start(options));
}

std::optional<int> Child::runCheck(const std::string& program, const std::string& commandLine, bool showErrors,
                                   uint32_t timeoutMs) {
    ProcessOptions options;
    options.program = program;
    options.arguments = {"--check", commandLine};
    options.bareCommandLine = true;
    options.input = StreamTarget::discarded();
    options.output = StreamTarget::discarded();
    options.error = showErrors ? StreamTarget::inherited() : StreamTarget::discarded();
    options.defaultSignals = true;
    veltro::os::Child check = veltro::os::Child::start(options);
    if (!check) return std::nullopt;
    const std::optional<veltro::os::ExitStatus> status = check.waitFor(std::chrono::milliseconds(timeoutMs));
    if (!status) {
        check.kill();
        check.waitFor(veltro::os::Child::kKillWait);
        return std::nullopt;
    }
    if (status->systemError != 0 || status->signal != 0) return std::nullopt;
    return status->code;
}

// SIGPIPE back at its default, so that the command ends as usual on a closed
// output.
veltro::os::Result<Child> Child::startCommand(const std::vector<std::string>& command) {
    ProcessOptions options;
    if (command.empty()) return veltro::os::Status::failure(veltro::os::kErrorInvalidParameter, "no command");
    options.program = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    options.searchPath = true;
    options.defaultSignals = true;
    return adopt(veltro::os::Child::start(options));
}

Child::operator bool() const { return static_cast<bool>(process_); }
uint32_t Child::pid() const { return process_.id(); }

bool Child::ended(std::string& how, int& exitCode) {
    if (!process_.exited()) return false;
    const auto& status = process_.status();
    if (!status) return true;
    exitCode = status->code;
    if (status->systemError != 0) {
        how = "unknown (" + veltro::os::systemErrorText(status->systemError) + ")";
    } else if (status->signal != 0) {
        how = "signal " + std::to_string(status->signal);
    } else {
        how = "exit code " + std::to_string(status->code);
    }
    return true;
}

void Child::stop(bool ask) {
    if (ask) {
        process_.stop(kAskWait);
    } else {
        process_.kill();
        process_.waitFor(veltro::os::Child::kKillWait);
    }
}

bool processAlive(pid_t pid) { return pid > 0 && veltro::os::processStartMark(static_cast<uint32_t>(pid)) != 0; }

}  // namespace veltro::tool
