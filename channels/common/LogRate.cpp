#include "LogRate.h"

#include <utility>

namespace VeltroVirtualChannel::channels {

bool LogRate::admit(Clock::time_point now, std::uint64_t& leftOut) {
    if (now < quietUntil_) {
        ++leftOut_;
        return false;
    }
    leftOut = std::exchange(leftOut_, 0);
    quietUntil_ = now + interval_;
    return true;
}

std::uint64_t LogRate::takeLeftOut(Clock::time_point now) {
    if (leftOut_ == 0 || now < quietUntil_) return 0;
    quietUntil_ = now + interval_;
    return std::exchange(leftOut_, 0);
}

LogRate::Clock::time_point LogRate::due() const { return leftOut_ == 0 ? Clock::time_point::max() : quietUntil_; }

}  // namespace VeltroVirtualChannel::channels
