// Credit inside an RdpBridge link: every DATA frame costs its length; a
// sender sends no DATA frame its credit does not cover, and a receiver gives
// room back for a frame once it has been handed on: a piece that leaves a
// message open as soon as it is in the assembly buffer (which holds at most
// one message), the frame that completes a message once the message has been
// handed to the agent. So a message larger than the window still gets
// through, and the window bounds the whole messages waiting for the agent.
//
// Both start anew with every HELLO: the sender with the window its peer's
// HELLO granted, the receiver with the window its own HELLO granted. A
// violation (more DATA than the window granted, more room given back than
// was spent) means the link must close. Each object belongs to one link and
// is used under that link's lock or by its one thread.
#pragma once

#include <cstdint>

namespace VeltroVirtualChannel::rdpbridge {

// The sending side: spends credit, takes room given back.
class SendCredit {
public:
    void reset(std::uint32_t window) {
        window_ = window;
        available_ = window;
    }
    std::uint64_t available() const { return available_; }
    bool covers(std::uint32_t cost) const { return cost <= available_; }
    // Spends `cost`, which covers() allowed.
    void spend(std::uint32_t cost) { available_ -= cost; }
    // Room given back by a CREDIT frame; false (a violation) when the credit
    // would then exceed the window.
    bool giveBack(std::uint32_t room);

private:
    std::uint64_t window_ = 0;
    std::uint64_t available_ = 0;
};

// The receiving side: counts what arrives against the window and what it owes.
class ReceiveCredit {
public:
    void reset(std::uint32_t window) {
        window_ = window;
        outstanding_ = 0;
        owed_ = 0;
    }
    // A DATA frame of `cost` arrived; false (a violation) when it exceeds the
    // window granted.
    bool received(std::uint32_t cost);
    // Messages whose frames cost `cost` in all were handed on: that room is
    // owed to the sender.
    void handedOn(std::uint64_t cost) { owed_ += cost; }
    // The room to give back now in one CREDIT frame, taken from what is owed:
    // all of it once it reaches a quarter of the window, or when `quiet` (the
    // link has been quiet) and anything is owed; else 0.
    std::uint32_t due(bool quiet);
    std::uint64_t owed() const { return owed_; }

private:
    std::uint64_t window_ = 0;
    std::uint64_t outstanding_ = 0;  // received and not yet given back
    std::uint64_t owed_ = 0;         // of that, handed on
};

}  // namespace VeltroVirtualChannel::rdpbridge
