// The millisecond clock and sleeps, Win32 flavour.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "veltro/os/Time.h"

namespace veltro::os {

namespace {

// The C++ runtime's threads library looks up the system's clock through the
// loader on its first timed wait. Were that first wait to come while another
// thread is inside a library load (the loader lock held, as when the host's
// initialisation thread loads a slow channel library), it would wait for the
// load to end, and a bounded wait would overrun its bound. One timed wait of
// no length at start-up does the look-up while nothing is being loaded.
const bool timedWaitsReady = [] {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock lock(mutex);
    condition.wait_until(lock, std::chrono::steady_clock::now());
    condition.wait_until(lock, std::chrono::system_clock::now());
    return true;
}();

}  // namespace

uint32_t tickCount() { return GetTickCount(); }
uint64_t tickCount64() { return GetTickCount64(); }
void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace veltro::os
