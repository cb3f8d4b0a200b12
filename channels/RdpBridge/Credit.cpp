/*
 * Keeps both credit counts within the window: a frame or a return of room that would pass it is
 * refused with the count unchanged.
 */
#include "Credit.h"

namespace VeltroVirtualChannel::rdpbridge {

bool SendCredit::giveBack(std::uint32_t room) {
    if (available_ + room > window_) return false;
    available_ += room;
    return true;
}

bool ReceiveCredit::received(std::uint32_t cost) {
    if (outstanding_ + cost > window_) return false;
    outstanding_ += cost;
    return true;
}

std::uint32_t ReceiveCredit::due(bool quiet) {
    // With a window of 65536, 16383 owed waits for quiet; 16384 goes back at once.
    if (owed_ == 0 || (owed_ < window_ / 4 && !quiet)) return 0;
    const auto room = static_cast<std::uint32_t>(owed_);  // owed_ <= outstanding_ <= window_ < 2^32
    outstanding_ -= owed_;
    owed_ = 0;
    return room;
}

}  // namespace VeltroVirtualChannel::rdpbridge
