#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace veltro::os {

// Milliseconds of a monotonic clock. The 32-bit count wraps after about 49.7
// days; callers subtract tick counts as unsigned values.
uint32_t tickCount();
uint64_t tickCount64();

void sleepMs(uint32_t milliseconds);

// Tells whether something comes after a quiet spell: each call notes the
// moment and says whether the call before it was at least `gap` earlier (the
// first call always was). Any thread may call it.
class QuietGap {
public:
    using Clock = std::chrono::steady_clock;

    explicit constexpr QuietGap(Clock::duration gap) : gap_(gap) {}

    bool passed() {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const Clock::rep previous = last_.exchange(now, std::memory_order_relaxed);
        return Clock::duration(now - previous) >= gap_;
    }

private:
    const Clock::duration gap_;
    std::atomic<Clock::rep> last_{0};
};

}  // namespace veltro::os
