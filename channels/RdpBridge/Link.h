// One RdpBridge link from its HELLO to its end, free of sockets: what the
// I/O thread feeds it (bytes read, messages to send, the time) and what it
// hands back (bytes to write, whole messages for the agent, up and down).
//
// Contract. The host's side sends its HELLO as soon as the transport is
// open (start); the endpoint's side answers the far HELLO with its own. The
// link is up once it holds the far HELLO and has sent its own; nothing but
// HELLO, PING, PONG and REFUSED is taken before the far HELLO. Every check of
// the wire closes the link (closed(), with the reason and what the agent
// should be told), and nothing of a broken message is handed out. Messages
// go out whole and in order, cut into pieces, each piece only within the
// credit the far side granted. Received messages are handed out with their
// credit cost; the room comes back (giveRoomBack) once the agent has them.
// One link per transport connection; used by the I/O thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Credit.h"
#include "MessageAssembler.h"
#include "RdpFrames.h"

namespace VeltroVirtualChannel::rdpbridge {

// Frames cut ahead of the socket.
inline constexpr std::size_t OUT_AHEAD = 256u * 1024u;
// Control frames (PONG, CREDIT ...) waiting for the socket beyond which the
// far side is taken to send faster than it reads (a flood of PINGs).
inline constexpr std::size_t CONTROL_BACKLOG_MAX = 1024;
// Room owed below a quarter of the window goes back after this long.
inline constexpr std::chrono::milliseconds QUIET_CREDIT = 2ms;

class Link {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        bool sendsHelloFirst = true;  // the host's side
        std::string clientName;       // ours, and the one the far HELLO must name
        std::string agentVersion;
        std::uint32_t window = WINDOW_MIN;  // what we grant
    };
    // A whole received message and the credit its last frame took.
    struct Message {
        Bytes bytes;
        std::uint32_t lastFrameCost = 0;
    };
    // Why a link ended.
    enum class End : std::uint8_t {
        None,
        Broken,   // a frame or message that breaks the wire (the far side's fault)
        Refused,  // the far side sent REFUSED
        Refusing, // we refused its HELLO
        Silent,   // nothing received for SILENCE_LIMIT
    };

    Link(Settings settings, Clock::time_point now);

    // Sends the HELLO when this side goes first.
    void start(Clock::time_point now);
    // Bytes read from the transport. Whole messages are appended to `messages`.
    void received(const std::uint8_t* data, std::size_t size, Clock::time_point now, std::vector<Message>& messages);
    // A message for the far side, in order after the others.
    void send(Bytes message);
    // Room for messages the agent has taken: their last frames' cost.
    void giveRoomBack(std::uint64_t cost, Clock::time_point now);
    // Sends what is due at `now`: PING after PING_AFTER of silence, room owed,
    // and takes the link down after SILENCE_LIMIT of silence.
    void tick(Clock::time_point now);
    // When tick() has something to do next.
    Clock::time_point nextTick() const;

    // The frame to write next and how much of it is written already; null
    // when nothing is. Pieces are cut only as the output drains, so at most
    // OUT_AHEAD bytes of frames wait here.
    const Bytes* nextOut(std::size_t& offset);
    // `count` bytes of what nextOut gave were written.
    void wrote(std::size_t count);
    bool hasOut();

    bool up() const { return up_; }
    bool closed() const { return end_ != End::None; }
    End end() const { return end_; }
    // The reason, in a line (for the log and ChannelProblem).
    const std::string& why() const { return why_; }
    const Hello& farHello() const { return farHello_; }

    // Figures.
    std::uint64_t framesIn() const { return framesIn_; }
    std::uint64_t framesOut() const { return framesOut_; }
    std::uint64_t messagesOut() const { return messagesOut_; }
    // The last round trip of a PING, in microseconds; 0 before any.
    std::uint64_t roundTripUs() const { return roundTripUs_; }
    // Bytes of messages waiting for credit or the socket, and the messages.
    std::size_t queuedBytes() const { return queuedBytes_; }
    std::size_t queuedMessages() const { return messages_.size(); }
    // Message bytes handed to the transport since the last call.
    std::size_t takeSentMessageBytes();

private:
    void handle(const Frame& frame, Clock::time_point now, std::vector<Message>& messages);
    void handleHello(const Frame& frame);
    void handleData(const Frame& frame, std::vector<Message>& messages);
    void close(End end, std::string why);
    void queueControl(Bytes frame);
    void sendHello();
    void ping(Clock::time_point now);
    // Cuts the next pieces into the output while credit and room allow.
    void fillData();

    Settings settings_;
    RdpFrameReader reader_;
    MessageAssembler assembler_;
    SendCredit sendCredit_;
    ReceiveCredit receiveCredit_;
    Hello farHello_;
    bool helloSent_ = false;
    bool farHelloSeen_ = false;
    bool up_ = false;
    End end_ = End::None;
    std::string why_;

    std::deque<Bytes> control_;            // control frames, before any further DATA
    std::deque<Bytes> messages_;           // messages not yet cut
    std::optional<MessageSplitter> splitter_;  // over messages_.front()
    std::deque<Bytes> out_;                // frames made, to write
    std::size_t outOffset_ = 0;            // of out_.front()
    std::size_t outBytes_ = 0;
    std::size_t queuedBytes_ = 0;
    std::size_t sentMessageBytes_ = 0;

    Clock::time_point lastHeard_;
    Clock::time_point lastPing_{};
    std::uint64_t pingToken_ = 0;
    Clock::time_point pingSentAt_{};
    bool pingOutstanding_ = false;
    Clock::time_point owedSince_{};  // room owed below a quarter of the window

    std::uint64_t framesIn_ = 0;
    std::uint64_t framesOut_ = 0;
    std::uint64_t messagesOut_ = 0;
    std::uint64_t roundTripUs_ = 0;
};

}  // namespace VeltroVirtualChannel::rdpbridge
