// Child: a program this process started, to learn of its end, wait for
// it with a bound and end it. The one way the tool, the tests and the
// benchmarks keep their children.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "veltro/os/Spawn.h"

namespace veltro::os {

// How a child ended: with an exit code, or killed by a signal. Windows has no
// signals: a child ended by signal() counts as killed by that signal.
struct ExitStatus {
    int code = 0;    // what it exited with; 128 + signal when killed
    int signal = 0;  // the signal that killed it, 0 when it exited
    // The system could not say (someone else collected it): errno, with
    // `code` 1.
    uint32_t systemError = 0;
};

class Child {
public:
    // How long stop() waits for a child it has killed.
    static constexpr std::chrono::milliseconds kKillWait{5000};

    Child() = default;
    // Starts the program (see Spawn.h). Empty on failure, with systemError()
    // and lastError() set.
    static Child start(const ProcessOptions& options);
#ifndef _WIN32
    // Forks a child that runs `body` and exits with what it returns. Between
    // fork and the exit the child may make async-signal-safe calls alone when
    // this process has threads. Empty on failure.
    static Child fork(const std::function<int()>& body);
#endif

    // Destroying it lets go of the child: it runs on (POSIX: unreaped).
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;
    ~Child() = default;

    explicit operator bool() const { return id_ != 0; }
    uint32_t id() const { return id_; }
    // Why it did not start: errno or GetLastError(), for systemErrorText().
    uint32_t systemError() const { return systemError_; }

    // Without waiting: true once it has ended (and, on POSIX, been reaped),
    // and for an empty one.
    bool exited();
    // How it ended, once exited() has seen it; empty before.
    const std::optional<ExitStatus>& status() const { return status_; }
    // Waits until it has ended or `bound` has passed, without polling where
    // the system wakes the waiter (a pidfd; the process handle). Its status,
    // or empty while it still runs.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds bound);

    // POSIX: sends `signalNumber` to it. Windows: ends it at once, as killed
    // by `signalNumber`. Nothing once it has ended.
    void signal(int signalNumber);
    // Ends it at once (SIGKILL; TerminateProcess).
    void kill();
    // Ends it with grace: asks it to stop (SIGTERM; Windows cannot ask and
    // ends it at once), waits up to `grace` for it to end, then kills it and
    // waits up to kKillWait. Its status, or empty when even that did not end
    // it.
    std::optional<ExitStatus> stop(std::chrono::milliseconds grace);

private:
    // The flavour's hold that becomes ready when `started` ends (process_).
    static Handle holdUntilEnd(StartedProcess& started);

    uint32_t id_ = 0;
    uint32_t systemError_ = 0;
    // A hold that the system makes ready when the child ends: a pidfd on
    // Linux (empty when the kernel has none), the process handle on Windows.
    Handle process_;
    std::optional<ExitStatus> status_;
    int killedBy_ = 0;  // Windows: the signal signal() ended it with
};

}  // namespace veltro::os
