// Watching processes on Linux: a pidfd per process, which the kernel makes
// readable when that very process ends, and an eventfd that wakes the
// waiter, all in one poll().
#include "veltro/os/ProcessWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace veltro::os {

ProcessWatch::Opened ProcessWatch::open(uint32_t pid, Handle& process) {
    process.reset(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (process) return Opened::Watching;
    return errno == ESRCH ? Opened::Gone : Opened::Failed;
}

ProcessWatch::ProcessWatch() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ProcessWatch::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
}

std::vector<std::size_t> ProcessWatch::wait(const std::vector<Handle::Native>& processes) {
    std::vector<pollfd> fds;
    fds.reserve(processes.size() + 1);
    fds.push_back(pollfd{wake_.get(), POLLIN, 0});
    for (const Handle::Native process : processes) fds.push_back(pollfd{process, POLLIN, 0});
    while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
    if ((fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_.get(), &count, sizeof count);
    }
    std::vector<std::size_t> ended;
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ended.push_back(i - 1);
    }
    return ended;
}

}  // namespace veltro::os
