// What the channel object has done, for ChannelFigures and ChannelProblem.
// The I/O thread adds to the counters; anyone may read them
// (ChannelCounters: adding, and the problem line).
#pragma once

#include <atomic>
#include <cstdint>

#include "channels/common/ChannelCounters.h"

namespace VeltroVirtualChannel::rdpbridge {

struct Figures : channels::ChannelCounters {
    std::atomic<std::uint64_t> bytesOut{0};       // written to the channel
    std::atomic<std::uint64_t> bytesIn{0};        // read from it
    std::atomic<std::uint64_t> framesOut{0};
    std::atomic<std::uint64_t> framesIn{0};
    std::atomic<std::uint64_t> messagesOut{0};    // whole messages written
    std::atomic<std::uint64_t> messagesIn{0};     // whole messages handed on
    std::atomic<std::uint64_t> opens{0};          // links that came up
    std::atomic<std::uint64_t> refusedOpens{0};   // host: opens the far side did not accept; endpoint: connections turned away
    std::atomic<std::uint64_t> silenceDowns{0};   // links taken down by silence
    std::atomic<std::uint64_t> brokenLinks{0};    // links closed for a broken frame or message
    std::atomic<std::uint64_t> roundTripUs{0};    // the last PING's, in microseconds
    std::atomic<std::uint64_t> discarded{0};      // messages that never went out
};

}  // namespace VeltroVirtualChannel::rdpbridge
