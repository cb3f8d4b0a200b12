// One end of an RdpBridge link without an agent: the frames of
// channels/RdpBridge/README.md over a byte stream (the dynamic channel on the
// host, the plug-in's local socket on the endpoint), with HELLO, messages cut
// into pieces, credit both ways and PONG for PING. The test programs and the
// bare-channel benchmark speak it on both sides of the plug-in; it also
// sends what no agent would (raw bytes), to test the plug-in against them.
//
// Contract: one thread; every wait has a deadline. A link that failed (the
// far side closed, a write failed, a broken frame, a REFUSED) stays failed
// and problem() says why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "channels/RdpBridge/Credit.h"
#include "channels/RdpBridge/MessageAssembler.h"
#include "channels/RdpBridge/RdpFrames.h"

namespace VeltroVirtualChannel::rdptest {

using rdpbridge::Bytes;
using Clock = std::chrono::steady_clock;

// The byte stream under a link: `read` gives > 0 bytes, 0 when none are there
// now, -1 once the stream ended or failed; `write` gives the bytes taken now
// (0 when full), -1 on failure; `fd` is what poll waits on for both.
struct ByteStream {
    std::function<long(std::uint8_t*, std::size_t)> read;
    std::function<long(const std::uint8_t*, std::size_t)> write;
    int fd = -1;
};

class WireLink {
public:
    WireLink(ByteStream stream, std::string clientName, std::uint32_t window = 4u << 20);

    // Sends this side's HELLO and waits for the far one (or REFUSED).
    bool handshake(bool sendFirst, std::chrono::milliseconds limit);
    const std::optional<rdpbridge::Hello>& farHello() const { return farHello_; }

    // Sends one message, cut into pieces, within the credit given (waiting
    // for CREDIT while taking what arrives).
    bool send(const Bytes& message, std::chrono::milliseconds limit);
    // The next whole message, or empty once the limit passed or the link failed.
    std::optional<Bytes> receive(std::chrono::milliseconds limit);
    // Bytes written as they are, for what no agent would send.
    bool sendRaw(const Bytes& bytes, std::chrono::milliseconds limit);
    // Waits up to `limit` for the link to fail (the far side closing or refusing).
    bool awaitEnd(std::chrono::milliseconds limit);

    bool failed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    bool fail(std::string why);
    bool writeAll(const Bytes& bytes, Clock::time_point until);
    // Reads and handles what has arrived, waiting up to `until` for something.
    bool pump(Clock::time_point until);
    bool handle(const rdpbridge::Frame& frame);
    void giveRoomBack(bool quiet);

    ByteStream stream_;
    std::string clientName_;
    std::uint32_t window_;
    std::optional<rdpbridge::Hello> farHello_;
    rdpbridge::RdpFrameReader reader_;
    rdpbridge::MessageAssembler assembler_;
    rdpbridge::SendCredit sendCredit_;
    rdpbridge::ReceiveCredit receiveCredit_;
    std::uint64_t givenOfOpenMessage_ = 0;
    std::deque<std::pair<Bytes, std::uint64_t>> inbox_;  // whole messages, and the room they hold
    std::optional<std::string> refusal_;
    std::string problem_;
};

}  // namespace VeltroVirtualChannel::rdptest
