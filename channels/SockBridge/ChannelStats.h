// What the channel object has done, for the agent's stats. The
// I/O thread adds to the counters without a lock; anyone may read them
// (ChannelCounters: adding, and the problem line).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "channels/common/ChannelCounters.h"

namespace VeltroVirtualChannel::sockbridge {

struct ChannelStats : channels::ChannelCounters {
    std::atomic<std::uint64_t> bytesOut{0};   // sealed frames written to the socket
    std::atomic<std::uint64_t> framesOut{0};  // messages in them (a VSB3 record holds several)
    std::atomic<std::uint64_t> sentAtOnce{0};  // of those, sealed and written on SendData's own thread
    std::atomic<std::uint64_t> bytesIn{0};    // read from the authenticated connection
    std::atomic<std::uint64_t> framesIn{0};   // messages opened and handed on
    std::atomic<std::uint64_t> deliveredAtOnce{0};  // of those, handed to the observers on the I/O thread
    std::atomic<std::uint64_t> connections{0};       // authenticated connections made
    std::atomic<std::uint64_t> refused{0};           // connections turned away while one is up, or given way
    std::atomic<std::uint64_t> failedHandshakes{0};  // failed, timed out or refused by either side
    // Messages that never went out: too large, sent while not connected or
    // while the send buffer stayed full, or queued when a connection closed.
    std::atomic<std::uint64_t> discarded{0};
    // Received messages that no callback had taken when their connection
    // closed: they go with it, so that a backlog never reaches the observers
    // after the channel went down, nor holds up the next connection.
    std::atomic<std::uint64_t> receivedDiscarded{0};

    // Where the channel listens (once it does) or connects to, as a figure:
    // "listen=127.0.0.1:47001" or "connect=..."; empty before.
    void setAddress(const char* mode, const std::string& endpoint) { address_.set(std::string(mode) + "=" + endpoint); }
    std::string address() const { return address_.get(); }

private:
    channels::GuardedText address_;
};

}  // namespace VeltroVirtualChannel::sockbridge
