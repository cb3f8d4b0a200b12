// When a waiter of the exchange watches the region before it sleeps on a named
// condition, and for how long.
//
// The other side answers within microseconds when it runs on another
// processor, while the wake-up of a sleeping process costs 40 to 100
// microseconds; the watch outlasts that wake-up, so that one late answer does
// not leave both sides sleeping on every later message. Waiters stop watching
// while it does not pay off (both sides on one processor, an idle or slow other
// side), so that two processes that share a processor do not spin against each
// other and an idle region costs no processor time. The shared-memory
// benchmark shows the effect.
//
// One object per waiting side; not thread-safe (its owner's exchange lock
// guards it).
#pragma once

#include <chrono>
#include <cstdint>

class AdaptiveSpin {
public:
    // The longest watch before a sleep.
    static constexpr std::chrono::microseconds kDefaultBudget{100};
    // Sets it for the whole process (below a microsecond: sleep at once). For
    // measurements only.
    static void SetBudget(std::chrono::nanoseconds budget);

    // Before a sleep of at most `timeoutMs`: watches until `satisfied` or
    // `stopped` holds, for the budget, when watching pays off. True when
    // `satisfied` held at the end of the watch; the wait is then over.
    template <typename Satisfied, typename Stopped>
    bool Watch(uint32_t timeoutMs, const Satisfied& satisfied, const Stopped& stopped) {
        std::chrono::nanoseconds budget{0};
        bool probe = false;
        if (!StartWatch(timeoutMs, budget, probe)) return false;
        if (!SpinFor(budget, [&] { return satisfied() || stopped(); }) || !satisfied()) return false;
        Caught(probe);
        return true;
    }
    // The sleep that follows a watch that did not end the wait: SleepStarted
    // when it begins, SleepEnded with whether the wait was satisfied when it
    // ends (not called when the sleep failed).
    void SleepStarted();
    void SleepEnded(bool satisfied);

private:
    // Whether this wait watches, for how long, and whether only as a probe.
    bool StartWatch(uint32_t timeoutMs, std::chrono::nanoseconds& budget, bool& probe);
    // The watch saw the other side's answer.
    void Caught(bool probe);

    // Calls `condition` until it holds or `budget` has passed.
    template <typename Condition>
    static bool SpinFor(std::chrono::nanoseconds budget, const Condition& condition) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0;; ++i) {
            if (condition()) return true;
            CpuRelax();
            if ((i & 15u) == 15u && std::chrono::steady_clock::now() - start >= budget) return condition();
        }
    }
    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }

    // How often watching has paid off lately (in 1/256), the number of waits,
    // whether the last wait found the other side idle, whether the current
    // wait watched, and when its sleep began.
    int32_t score_ = 256;
    uint32_t waits_ = 0;
    bool lastWaitIdle_ = false;
    bool watched_ = false;
    std::chrono::steady_clock::time_point sleepStart_;
};
