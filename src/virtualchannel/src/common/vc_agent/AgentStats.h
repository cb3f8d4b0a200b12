// The agent's counters, which the statistics snapshot shows. The data path
// adds to them without a lock (relaxed atomics): a snapshot may show one
// counter a message ahead of another, never a torn value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace VirtualChannelAgent {

// Milliseconds since 1970, the time stamps of the snapshot.
inline uint64_t unixTimeMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Whether the streams count: yes, unless VELTRO_COUNTERS is "off" (read
// once), which the end-to-end benchmark uses to show what counting costs.
inline bool streamCountersWanted() {
    static const bool wanted = [] {
        const char* value = std::getenv("VELTRO_COUNTERS");
        return value == nullptr || std::strcmp(value, "off") != 0;
    }();
    return wanted;
}

// Why a payload was given up. Every payload that a client or the peer hands
// the agent is either taken by a reader of its stream or counted under one of
// these, once. A reader that goes away in the middle of a message costs
// nothing: the message is written again from its start for the next reader.
enum class DropReason {
    QueueBound,   // its stream's queue held too many payloads
    ByteBound,    // its stream's queue, or all streams' together, held too many bytes
    TooLarge,     // longer than the largest message
    NoReader,     // nobody reads it here: routed to a stream the agent reads, or a region nobody took it from
    ChannelDown,  // for the peer while the channel to it was down
    WriterDied,   // its writer began it and never finished it
    Stopping,     // still waiting when the agent stopped
    Count
};

// The statistics' name of each reason: "dropped_<name>".
inline constexpr const char* kDropReasonNames[] = {"queue",        "bytes",       "too_large", "no_reader",
                                                   "channel_down", "writer_died", "stopping"};
static_assert(std::size(kDropReasonNames) == static_cast<std::size_t>(DropReason::Count));

// One stream, seen from the agent: what came in (from the clients for a READ
// stream, from the peer for a WRITE stream), what went on (taken by a client
// that reads the region, or handed to the connected channel), and what was
// given up on the way.
struct StreamStats {
    bool enabled = streamCountersWanted();  // fixed before the stream is shared
    std::atomic<uint64_t> inMessages{0};
    std::atomic<uint64_t> inBytes{0};
    std::atomic<uint64_t> outMessages{0};
    std::atomic<uint64_t> outBytes{0};
    std::atomic<uint64_t> dropped[static_cast<std::size_t>(DropReason::Count)]{};
    std::atomic<uint64_t> lastMessageMs{0};  // the last message in, 0 before the first
    // Payloads that the receiving thread found the region's lock held for
    // (a client holds it, perhaps stalled) and left to the stream's writer
    // thread instead of waiting.
    std::atomic<uint64_t> regionBusy{0};

    void countIn(std::size_t bytes) {
        if (!enabled) return;
        inMessages.fetch_add(1, std::memory_order_relaxed);
        inBytes.fetch_add(bytes, std::memory_order_relaxed);
        lastMessageMs.store(unixTimeMs(), std::memory_order_relaxed);
    }
    void countOut(std::size_t bytes) {
        if (!enabled) return;
        outMessages.fetch_add(1, std::memory_order_relaxed);
        outBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    void countDrop(DropReason reason, uint64_t count = 1) {
        if (!enabled || count == 0) return;
        dropped[static_cast<std::size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
    }
    uint64_t droppedFor(DropReason reason) const {
        return dropped[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }
};

// The agent's connection with the peer.
struct AgentStats {
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> disconnects{0};
    std::atomic<uint64_t> connectedSinceMs{0};  // 0 while not connected
    std::atomic<uint64_t> controlDropped{0};    // stream control messages dropped by their queue's bound
    // Payloads of the peer for a stream that does not exist and could not be
    // made, or whose route message names none.
    std::atomic<uint64_t> routesDropped{0};
    std::atomic<uint64_t> streamsRefused{0};    // stream creations refused: a bound, a name, a region not made
    // Notifications not queued: the last one of the same kind still waiting
    // says the same.
    std::atomic<uint64_t> infoCoalesced{0};
    std::atomic<uint64_t> startedMs{unixTimeMs()};
};

}  // namespace VirtualChannelAgent
