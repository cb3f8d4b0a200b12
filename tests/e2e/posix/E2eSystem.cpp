// The end-to-end tests' system calls on POSIX.
#include "tests/e2e/E2eSystem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veltro::test::e2e {

// Lets a test signal a child process and hold the reading end of a FIFO: make() opens that end
// before any writer has to exist, readUntil() drains it against a deadline, and the destructor
// closes it.
bool canAskToStop() { return true; }

void askToStop(ChildProcess& child) { child.kill(SIGTERM); }

bool holdProcess(uint32_t pid, bool held) { return ::kill(static_cast<pid_t>(pid), held ? SIGSTOP : SIGCONT) == 0; }

const char* nullDevice() { return "/dev/null"; }

const char* endlessInput() { return "/dev/zero"; }

std::unique_ptr<HeldPipe> HeldPipe::make(const std::string& path) {
    // mkfifo() fails when `path` already exists, so each pipe needs a fresh name.
    if (::mkfifo(path.c_str(), 0600) != 0) return nullptr;
    // Non-blocking: opening the reading end waits for no writer, and reading
    // waits only in poll(), with its deadline.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<HeldPipe>(new HeldPipe(fd));
}

std::unique_ptr<HeldPipe> HeldPipe::quietInput(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return nullptr;
    // Both ends: opening it waits for nobody, and a reader of the path then
    // finds a writer that never writes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<HeldPipe>(new HeldPipe(fd));
}

HeldPipe::~HeldPipe() { ::close(fd_); }

bool HeldPipe::readUntil(std::string& into, std::size_t bytes, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + deadline;
    char buffer[65536];
    // What `into` already holds counts towards `bytes`.
    while (into.size() < bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        // poll() also reports a hang-up unasked, so a closed writer wakes it.
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        // Timed out or interrupted: the loop works out the time left again.
        if (ready <= 0) continue;
        // Never takes more than is missing: with 65536 of 100000 bytes held, at most 34464.
        const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, bytes - into.size()));
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return false;  // the writer closed the pipe
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace veltro::test::e2e
