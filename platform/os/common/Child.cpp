// What a child process is on every system: its start, and a stop with grace
// made of the flavour's signal() and waitFor().
#include "veltro/os/Child.h"

namespace veltro::os {

namespace {

// The numbers of SIGTERM and SIGKILL, which Windows borrows to say how a
// child was ended.
constexpr int kAskToStop = 15;
constexpr int kEndAtOnce = 9;

}  // namespace

Child Child::start(const ProcessOptions& options) {
    Child child;
    StartedProcess started = startProcess(options);
    child.systemError_ = started.systemError;
    child.id_ = started.id;
    if (started) child.process_ = holdUntilEnd(started);
    return child;
}

void Child::kill() { signal(kEndAtOnce); }

std::optional<ExitStatus> Child::stop(std::chrono::milliseconds grace) {
    if (exited()) return status_;
    signal(kAskToStop);
    if (auto ended = waitFor(grace)) return ended;
    kill();
    return waitFor(kKillWait);
}

}  // namespace veltro::os
