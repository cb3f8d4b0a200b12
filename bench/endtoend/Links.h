// The one-way message paths that the end-to-end benchmark measures, each with
// its sending end and its receiving end in this process:
// - a stream through both agents: a client writes into the host agent's READ
//   stream, the host routes it through SockBridge to the peer agent, which
//   writes it into its WRITE stream, where another client reads it;
// - one hop of raw loopback TCP with SockBridge's framing (a 4-byte
//   little-endian length, then the message), one write per message;
// - the same hop with each frame sealed as SockBridge seals it (AES-256-GCM,
//   the tag after the message), one write per frame;
// - one hop through a shared-memory region, client library to client library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/toolkit/Toolkit.h"

namespace veltro::bench {

using Clock = std::chrono::steady_clock;

class Link;

// Message `seq` of a run: its number in the first bytes, its low byte at the end.
void stamp(std::string& message, uint32_t seq);

// What the receiving end of a path does with each message; set between runs,
// while nothing travels. Called on the receiving end's own thread.
class Inlet {
public:
    // Counts and checks messages 0, 1, 2, ... of `size` bytes.
    void expect(uint32_t size);
    // Hands every message on to `onward` (an echo); checks nothing.
    void echoInto(Link* onward);
    void deliver(const std::string& message);

    uint64_t received() const;
    // Waits until `count` messages have arrived; false when none arrived for
    // `stall` in a row (lost on the way) or `stop` was set.
    bool waitReceived(uint64_t count, std::chrono::milliseconds stall, const std::atomic<bool>& stop);
    // A message arrived out of order, with another size or damaged, or an
    // echo could not be passed on.
    bool damaged() const;
    Clock::time_point lastArrival() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    Link* onward_ = nullptr;
    uint32_t size_ = 0;
    uint64_t count_ = 0;
    bool damaged_ = false;
    Clock::time_point last_{};
};

class Link {
public:
    virtual ~Link() = default;
    // Sends one message; false when the path did not take it.
    virtual bool send(const std::string& message) = 0;
    Inlet& inlet() { return inlet_; }

private:
    Inlet inlet_;
};

// A client of one agent: its INFO channel and the notifications it got.
class ClientSide {
public:
    ClientSide(const std::string& session, const std::string& clientName);
    bool valid() const { return info_ && info_->valid(); }
    const std::string& session() const { return session_; }
    client::InfoChannel& info() { return *info_; }
    // Waits for a notification with exactly these fields; `askAgain` is sent
    // every 2 s meanwhile (when not empty). False after `deadline`.
    bool waitFor(const std::vector<std::string>& fields, std::chrono::milliseconds deadline,
                 const std::vector<std::string>& askAgain = {});
    // Sends `request` and waits, without asking again, for a notification with
    // exactly the fields `answer` that comes after it: the time from the
    // request to the answer in this client's handler, in milliseconds, or a
    // negative value when it did not come within `deadline`.
    double timeRequest(const std::vector<std::string>& request, const std::vector<std::string>& answer,
                       std::chrono::milliseconds deadline);

private:
    std::string session_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> received_;
    std::unique_ptr<client::InfoChannel> info_;
};

// A stream from `writer`'s agent to `reader`'s agent, brought up as the SDK
// guide says: openReader on the reader's side (it attaches, asks for the
// stream and waits until it is up), then openWriter on the writer's; both
// follow their INFO channels. A write that the far side has no room for
// (VELTRO_E_NO_ROOM) is written again, as veltro-client write does. Empty,
// with `error` set, when it does not come up within 30 s.
std::unique_ptr<Link> openAgentStream(ClientSide& writer, ClientSide& reader, const std::string& name, uint32_t size,
                                      std::string& error);
// The same stream taken by a shortcut that the guide does not show: the
// reader attached and the writer constructed directly once both agents said
// the stream is up, following no INFO channel (so a write costs no look at
// the agent, and cannot tell why it failed).
std::unique_ptr<Link> openDirectStream(ClientSide& writer, ClientSide& reader, const std::string& name, uint32_t size,
                                       std::string& error);
// A shared-memory region between two threads of this process, in `session`.
std::unique_ptr<Link> openRegion(const std::string& session, const std::string& name, uint32_t size,
                                 std::string& error);
// A loopback TCP connection; the receiving end splits (and, when `sealed`,
// opens) frames on its own thread.
std::unique_ptr<Link> openTcp(bool sealed, std::string& error);

// Round trips of raw loopback TCP as plainly as they go: TCP_NODELAY, one
// write of the framed message and one blocking read of the whole echo on
// each side (the echoing side a thread of its own). Round trips of `size`
// bytes for `seconds` (at least `minCount`, at most `maxCount`): their times
// in microseconds, empty with `error` set on a failure.
std::vector<double> tcpPingPong(uint32_t size, double seconds, uint32_t minCount, uint32_t maxCount,
                                std::string& error);

}  // namespace veltro::bench
