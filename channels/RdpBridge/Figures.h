// What the channel object has done, for ChannelFigures and ChannelProblem.
// The I/O thread adds to the counters; anyone may read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace VeltroVirtualChannel::rdpbridge {

struct Figures {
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

    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }

    // What keeps the channel from its peer now, in one line; empty while
    // nothing does.
    void setProblem(std::string text) {
        std::lock_guard lock(problemMutex_);
        problem_ = std::move(text);
    }
    std::string problem() const {
        std::lock_guard lock(problemMutex_);
        return problem_;
    }

private:
    mutable std::mutex problemMutex_;
    std::string problem_;
};

}  // namespace VeltroVirtualChannel::rdpbridge
