// What the plug-in checks of one channel instance: the frames that the host
// sends over the dynamic channel and those that the peer agent sends over
// the local socket, before any of them is passed on. Free of FreeRDP and of
// sockets, so that the rules are tested on their own.
//
// The plug-in runs inside the user's remote-desktop client, where the host is
// the less trusted party: each side's stream goes through the frame reader
// (length and type checked before memory is set aside), then the wire's rules:
// HELLO first and once (the host's any valid client name, the peer agent's the
// host's name), no DATA before the receiver's HELLO granted a window, DATA
// within the credit its receiver gave (mirrored here from the CREDIT frames
// that pass), whole messages piece by piece (the assembler), and bodies of
// their exact sizes. A frame that breaks a rule fails the link: it and
// everything after it are dropped, and the side and the reason are kept.
//
// Contract: one object per channel instance, used under its owner's lock.
// feed() appends the whole bytes (length field first) of every frame it
// passes to `out`, in order, and returns false once the link failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/RdpBridge/Credit.h"
#include "channels/RdpBridge/MessageAssembler.h"
#include "channels/RdpBridge/RdpFrames.h"

namespace VeltroVirtualChannel::rdpplugin {

enum class Side : std::uint8_t { Host, Peer };
const char* sideName(Side side);

class RelayLink {
public:
    bool feed(Side from, const std::uint8_t* data, std::size_t size, rdpbridge::Bytes& out);

    bool failed() const { return !fault_.empty(); }
    // The side that broke the link and why, in a line for the log and for
    // REFUSED ("the host sent DATA beyond its credit").
    Side faultSide() const { return faultSide_; }
    const std::string& fault() const { return fault_; }

    // The host's HELLO, once it passed: it names the peer agent to reach.
    const std::optional<rdpbridge::Hello>& hostHello() const { return sides_[0].hello; }
    bool peerHelloSeen() const { return sides_[1].hello.has_value(); }
    // A REFUSED passed from `side`: the link ends once it has been passed on.
    bool refusedBy(Side side) const { return sideOf(side).refused; }
    // The window that the peer agent's HELLO granted the host (0 before it).
    std::uint32_t peerWindow() const { return sides_[1].hello ? sides_[1].hello->window : 0; }

private:
    // What one side sends, and the credit it may spend.
    struct Sender {
        rdpbridge::RdpFrameReader reader;
        rdpbridge::MessageAssembler assembler;
        rdpbridge::SendCredit credit;  // reset by the other side's HELLO
        std::optional<rdpbridge::Hello> hello;
        bool refused = false;
        std::vector<rdpbridge::Frame> frames;  // reused between feeds
        std::vector<std::uint8_t> message;     // a completed message, dropped at once
    };

    Sender& sideOf(Side side) { return sides_[side == Side::Host ? 0 : 1]; }
    const Sender& sideOf(Side side) const { return sides_[side == Side::Host ? 0 : 1]; }
    Sender& otherOf(Side side) { return sides_[side == Side::Host ? 1 : 0]; }
    // Empty when `frame` from `from` keeps the rules; else why not.
    std::string check(Side from, const rdpbridge::Frame& frame);
    bool fail(Side side, std::string why);

    Sender sides_[2];
    Side faultSide_ = Side::Host;
    std::string fault_;
};

}  // namespace VeltroVirtualChannel::rdpplugin
