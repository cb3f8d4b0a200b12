// The millisecond clock and sleeps, POSIX flavour.
#include "veltro/os/Time.h"

#include <cerrno>
#include <ctime>

namespace veltro::os {

// Counts from a fixed point that setting the wall clock does not move.
uint64_t tickCount64() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t tickCount() { return static_cast<uint32_t>(tickCount64()); }

void sleepMs(uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep leaves the unslept time in remaining, so a signal does not restart
    // the full wait.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace veltro::os
