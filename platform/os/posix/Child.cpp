// A child process on POSIX: reaped with waitpid, waited for on a pidfd, which
// the kernel makes readable when the child ends.
#include "veltro/os/Child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "veltro/os/Error.h"

namespace veltro::os {

namespace {

// Kernels before 5.3 have no pidfd: a waiter then looks every 10 ms.
constexpr std::chrono::milliseconds kLookAgain{10};
// poll() takes an int. This is about 12.4 days in milliseconds; waitFor() covers a longer bound in
// several polls.
constexpr std::chrono::milliseconds::rep kLongestPoll = 1 << 30;

Handle openPidfd(uint32_t pid) { return Handle(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))); }

// A child killed by signal 9 gets code 137 (128 + 9), as a shell reports it.
ExitStatus statusOf(int waitStatus) {
    ExitStatus status;
    if (WIFEXITED(waitStatus)) {
        status.code = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        status.signal = WTERMSIG(waitStatus);
        status.code = 128 + status.signal;
    } else {
        status.code = 1;
    }
    return status;
}

}  // namespace

Handle Child::holdUntilEnd(StartedProcess& started) { return openPidfd(started.id); }

// The child leaves through _exit, which runs no exit handlers and does not flush stdio buffers
// copied from the parent. Without a pidfd the fork still succeeds: waitFor() then sleeps between
// looks.
Child Child::fork(const std::function<int()>& body) {
    Child child;
    const pid_t pid = ::fork();
    if (pid == 0) _exit(body());
    if (pid < 0) {
        child.systemError_ = static_cast<uint32_t>(errno);
        setLastError(kErrorNotEnoughMemory);
        return child;
    }
    child.id_ = static_cast<uint32_t>(pid);
    child.process_ = openPidfd(child.id_);
    return child;
}

// The first look that finds the child ended reaps it and keeps the status. Later calls must not
// reach waitpid, as the system may give a reaped id to another process. A failed waitpid also
// leaves a status, which carries the errno.
bool Child::exited() {
    if (id_ == 0 || status_) return true;
    int waitStatus = 0;
    pid_t done = 0;
    while ((done = waitpid(static_cast<pid_t>(id_), &waitStatus, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) return false;
    if (done < 0) {
        status_ = ExitStatus{1, 0, static_cast<uint32_t>(errno)};
    } else {
        status_ = statusOf(waitStatus);
    }
    process_.reset();
    return true;
}

// Looks at least once, even with a bound of zero. The result is empty when the bound passes first,
// and also for a Child that was never started, whose exited() is true without a status.
std::optional<ExitStatus> Child::waitFor(std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + bound;
    while (!exited()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        if (process_) {
            pollfd ended{process_.get(), POLLIN, 0};
            const auto timeout = std::min<std::chrono::milliseconds::rep>(left.count(), kLongestPoll);
            if (poll(&ended, 1, static_cast<int>(timeout)) < 0 && errno != EINTR) break;
        } else {
            std::this_thread::sleep_for(std::min(left, kLookAgain));
        }
    }
    return status_;
}

void Child::signal(int signalNumber) {
    // An ended child that is not yet reaped keeps its id, so after this look the signal cannot
    // reach a stranger that was given the same number.
    if (!exited()) ::kill(static_cast<pid_t>(id_), signalNumber);
}

}  // namespace veltro::os
