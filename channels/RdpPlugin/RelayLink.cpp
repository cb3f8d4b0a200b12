/*
 * Checks the frames of one channel instance in both directions and rebuilds the accepted ones as
 * bytes to pass on. feed() cuts a side's bytes into frames, check() judges each against what both
 * sides have sent so far, and fail() records the broken rule, after which feed() takes nothing
 * more from either side. The two Sender records are coupled: one side's HELLO and CREDIT frames
 * change what the other side may spend.
 */
#include "RelayLink.h"

#include <utility>

namespace VeltroVirtualChannel::rdpplugin {

using rdpbridge::FrameType;

const char* sideName(Side side) { return side == Side::Host ? "the host" : "the peer agent"; }

// The side's name in front keeps fault_ non-empty, which failed() relies on. The result is false
// so that feed() can return the call itself.
bool RelayLink::fail(Side side, std::string why) {
    if (fault_.empty()) {
        faultSide_ = side;
        fault_ = std::string(sideName(side)) + " " + why;
    }
    return false;
}

std::string RelayLink::check(Side from, const rdpbridge::Frame& frame) {
    Sender& self = sideOf(from);
    Sender& other = otherOf(from);
    if (self.refused) return "sent a frame after REFUSED";
    const FrameType type = frame.type();
    // Nothing but HELLO comes first; the peer agent may refuse the host's instead.
    if (!self.hello && type != FrameType::Hello && !(from == Side::Peer && type == FrameType::Refused))
        return "sent a frame before its HELLO";
    switch (type) {
    case FrameType::Hello: {
        if (self.hello) return "sent a second HELLO";
        if (from == Side::Peer && !other.hello) return "sent HELLO before the host's";
        // The peer agent's HELLO is parsed against the host's client name; the test above ensures
        // that other.hello is set here.
        const std::string ownName = from == Side::Peer ? other.hello->clientName : std::string();
        rdpbridge::HelloParse parsed = rdpbridge::parseHello(frame.body(), frame.bodySize(), ownName);
        if (!parsed.hello) return std::string("sent a bad HELLO: ") + rdpbridge::helloFaultText(parsed.fault);
        // The window this side grants is what the other side may spend.
        other.credit.reset(parsed.hello->window);
        self.hello = std::move(parsed.hello);
        return {};
    }
    case FrameType::Data: {
        if (!other.hello) return "sent DATA before it was granted a window";
        // With a window of 1000, a DATA frame of length 600 leaves 400, so a second one of 600
        // fails until the receiver's CREDIT gives room back.
        if (!self.credit.covers(frame.length())) return "sent DATA beyond its credit";
        self.credit.spend(frame.length());
        std::uint64_t cost = 0;
        if (self.assembler.take(frame.body(), frame.bodySize(), self.message, cost) ==
            rdpbridge::MessageAssembler::Step::Broken)
            return std::string("broke a message: ") + rdpbridge::MessageAssembler::faultText(self.assembler.fault());
        // Assigning a new vector releases the storage, where clear() would keep the largest
        // message's capacity for the life of the link.
        self.message = std::vector<std::uint8_t>();  // checked; the bytes go on as frames
        return {};
    }
    case FrameType::Credit: {
        const auto room = rdpbridge::parseCredit(frame.body(), frame.bodySize());
        if (!room) return "sent a CREDIT of the wrong size";
        if (!other.hello || !other.credit.giveBack(*room)) return "gave back more room than was spent";
        return {};
    }
    case FrameType::Ping:
    case FrameType::Pong:
        if (!rdpbridge::parseToken(frame.body(), frame.bodySize())) return "sent a PING or PONG of the wrong size";
        return {};
    case FrameType::Refused:
        if (!rdpbridge::parseRefused(frame.body(), frame.bodySize())) return "sent a malformed REFUSED";
        self.refused = true;
        return {};
    }
    return "sent a frame of an unknown type";
}

bool RelayLink::feed(Side from, const std::uint8_t* data, std::size_t size, rdpbridge::Bytes& out) {
    if (failed()) return false;
    Sender& self = sideOf(from);
    self.frames.clear();
    const bool whole = self.reader.feed(data, size, self.frames);
    // Frames that the reader delivered ahead of a broken one are still checked and passed on, so
    // `out` may have grown even when feed() returns false.
    for (const rdpbridge::Frame& frame : self.frames) {
        std::string why = check(from, frame);
        if (!why.empty()) return fail(from, std::move(why));
        std::uint8_t header[rdpbridge::LENGTH_SIZE];
        channels::encodeFrameLength(frame.length(), header);
        out.insert(out.end(), header, header + sizeof header);
        out.insert(out.end(), frame.bytes.begin(), frame.bytes.end());
    }
    self.frames.clear();
    if (!whole) return fail(from, "sent a broken frame: " + self.reader.fault());
    return true;
}

}  // namespace VeltroVirtualChannel::rdpplugin
