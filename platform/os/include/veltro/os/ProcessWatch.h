// ProcessWatch: one thread's sleep until one of a set of processes ends or
// another thread wakes it. The system signals a hold on a process (a pidfd on
// Linux, a process handle on Windows) when that very process ends, so nothing
// is polled on a timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "veltro/os/Handle.h"

namespace veltro::os {

class ProcessWatch {
public:
    enum class Opened {
        Watching,  // `process` holds the process
        Gone,      // no process of that id runs (it may have ended just now)
        Failed,    // it runs, but the system gave no hold on it
    };
    // Takes a hold on the running process `pid` that a later process given
    // the same id does not share.
    static Opened open(uint32_t pid, Handle& process);

    // Without its wake-up object (the system gave none) wait() returns at
    // once each time: a caller may test it with operator bool.
    ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    explicit operator bool() const { return static_cast<bool>(wake_); }

    // Ends the wait() in progress, or the next one. Safe from any thread.
    void wake();

    // Sleeps until one of `processes` (holds from open()) has ended or wake()
    // is called, and returns the positions in `processes` of those that have
    // ended by then. One thread waits at a time. Windows waits on at most 63
    // holds at once: with more, each call waits on the next 63 of them for at
    // most 100 ms.
    std::vector<std::size_t> wait(const std::vector<Handle::Native>& processes);

private:
    Handle wake_;
#ifdef _WIN32
    std::size_t window_ = 0;  // the first hold of this call's wait
#endif
};

}  // namespace veltro::os
