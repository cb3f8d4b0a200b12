// Lines of one kind at a bounded rate, so that whatever the far side or a
// scan can cause (failing handshakes, broken frames, refused opens) cannot
// fill the disk.
//
// Contract: the first line of a kind is written at once; further lines of that
// kind within `interval` of the last written one are only counted, and the
// count is handed out (for one summary line) once the interval has passed.
// Together that is at most one line of the kind per interval. One object per
// kind; used by one thread (the I/O thread).
#pragma once

#include <chrono>
#include <cstdint>

namespace VeltroVirtualChannel::channels {

class LogRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogRate(std::chrono::milliseconds interval = std::chrono::milliseconds(1000)) : interval_(interval) {}

    // True: write the line now, after any count that takeLeftOut would hand
    // out (`leftOut`, then reset). False: the line is counted instead.
    bool admit(Clock::time_point now, std::uint64_t& leftOut);
    // The lines left out since the last written one, once the interval after
    // it has passed (that hand-out counts as the interval's line); else 0.
    std::uint64_t takeLeftOut(Clock::time_point now);
    // When takeLeftOut will hand out a count; Clock::time_point::max() when
    // nothing is left out.
    Clock::time_point due() const;

private:
    std::chrono::milliseconds interval_;
    Clock::time_point quietUntil_{};
    std::uint64_t leftOut_ = 0;
};

}  // namespace VeltroVirtualChannel::channels
