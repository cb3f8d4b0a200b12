// The I/O thread of a channel object: every socket of the object lives here
// and nowhere else.
//
// Contract. run() is the I/O thread's body: it listens or connects
// (reconnecting and re-listening with back-off), runs the handshakes, seals and
// writes the messages it takes from the SendBuffer (as frames or records, as
// the handshake agreed), reads, opens and hands received messages to the
// CallbackQueue, and reports the connection's availability there. The writes
// go through Outbound, whose quick path lets SendData write a lone message
// itself. It calls the observers only with a lone message on a quiet link
// (CallbackQueue::deliver, QUIET_RECEIVE_GAP) and never waits for a callback
// of the callback thread: it blocks only in one poll of its sockets and the
// waker, bounded by the next time-out, and returns soon after `stop` is set
// and the waker woken. The SendBuffer,
// Outbound, CallbackQueue, waker, `available` and the figures outlive the
// object; no other thread calls it while run() runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared.h"
#include "Config.h"
#include "ChannelStats.h"
#include "FrameCodec.h"
#include "Handshake.h"
#include "Limits.h"
#include "Net.h"
#include "Outbound.h"
#include "Secret.h"
#include "veltro/os/Time.h"

namespace VeltroVirtualChannel::sockbridge {

class IoLoop {
public:
    using Clock = std::chrono::steady_clock;

    IoLoop(Config config, std::shared_ptr<const Secret> secret, SendBuffer& sendBuffer, Outbound& outbound,
           CallbackQueue& callbacks, net::Waker& waker, std::atomic<bool>& available, ChannelStats& stats);
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    void run(const std::atomic<bool>& stop);

private:
    // Reconnect and re-listen delays: doubling from the first to the cap.
    class Backoff {
    public:
        std::chrono::milliseconds next();
        void reset() { delay_ = RETRY_DELAY_FIRST; }

    private:
        std::chrono::milliseconds delay_ = RETRY_DELAY_FIRST;
    };

    // A connection whose handshake runs.
    struct Link {
        std::uint64_t id = 0;  // never reused within the loop
        net::Socket fd;
        std::string peer;
        Handshake handshake;
        std::vector<std::uint8_t> out;
        std::size_t outDone = 0;
        Clock::time_point deadline;
    };

    // The authenticated connection.
    struct Active {
        Active(const FrameKeys& keys, WireVersion wire)
            : version(wire), reader(maxSealedSize(wire)), opener(keys.receive, maxSealedSize(wire)) {}
        net::Socket fd;  // its sending half is Outbound's while attached
        std::string peer;
        WireVersion version;
        FrameReader reader;
        FrameOpener opener;
        std::uint64_t generation = 0;
        bool hungUp = false;  // poll reported a hang-up or an error
    };

    // What one poll waits for, and where each socket's entry is.
    struct PollSet {
        std::vector<net::PollEntry> entries;  // the waker first
        int listener = -1;
        int connecting = -1;
        std::size_t firstLink = 0;
        std::vector<std::uint64_t> links;  // the ids of the polled links
        int active = -1;
    };

    // One turn of run(): what is due now, then one poll, then its results.
    void runDue(Clock::time_point now);
    void preparePoll(Clock::time_point now);
    void handleReady(Clock::time_point now);
    void stopAll();

    void openListener(Clock::time_point now);
    void acceptAll(Clock::time_point now);
    void startConnect(Clock::time_point now);
    void finishConnect(Clock::time_point now);
    void connectFailed(Clock::time_point now, const std::string& why);
    void startLink(net::Socket fd, std::string peer, Role role, Clock::time_point now);
    // False when the link is done with (closed or promoted).
    bool serviceLink(Link& link, short revents, Clock::time_point now);
    Link* findLink(std::uint64_t id);  // null when gone
    void dropLink(std::uint64_t id);
    void promote(Link& link, const std::uint8_t* rest, std::size_t restSize);
    void linkFailed(Clock::time_point now);
    void expire(Clock::time_point now);
    void readActive();
    // Opens the frames just read and delivers the messages of those before
    // the first that does not open or holds a malformed record; false (the
    // connection closed) when one did.
    bool openAndDeliver();
    // Closes the connection when the frame reader refused a length.
    bool refusedLength();
    void writeActive();
    // `keepReceived`: what the connection's last read handed on still goes to
    // the observers; otherwise received messages no callback took go with it.
    void closeActive(const std::string& reason, bool stopping = false, bool keepReceived = false);
    // Drops, counts and logs the received messages no callback has taken.
    void discardReceived();
    int pollTimeout(Clock::time_point now) const;
    // Writes the counts of the lines that the rate limits left out, once due.
    void reportLeftOut(Clock::time_point now);

    // The connection's life as the rest of the object sees it.
    std::uint64_t connectionUp(const std::string& peer, WireVersion version);
    void connectionDown(const std::string& peer, const std::string& reason, std::size_t unsentFrames, bool stopping,
                        bool keepReceived);

    const Config config_;
    const std::shared_ptr<const Secret> secret_;
    SendBuffer& sendBuffer_;
    Outbound& outbound_;
    CallbackQueue& callbacks_;
    net::Waker& waker_;
    std::atomic<bool>& available_;
    ChannelStats& stats_;
    const bool listening_;
    const std::string endpoint_;

    net::Socket listener_;
    bool listenFailing_ = false;
    Clock::time_point acceptPausedUntil_{};
    net::Socket connecting_;
    Clock::time_point connectDeadline_{};
    bool connectFailing_ = false;
    Clock::time_point nextAttempt_{};
    Backoff retry_;

    std::vector<std::unique_ptr<Link>> pending_;
    std::uint64_t lastLinkId_ = 0;
    std::unique_ptr<Active> active_;
    std::vector<std::uint8_t> scratch_;
    FrameReader::Frames frames_;
    std::vector<RecordEntry> entries_;  // of the record being split
    std::vector<Received> received_;    // opened, for the observers
    veltro::os::QuietGap handedOn_{QUIET_RECEIVE_GAP};  // received messages handed on
    PollSet poll_;

    // Lines that anyone who reaches the port can repeat at will.
    LogRate refusedLog_;   // refused connections and handshakes that gave way
    LogRate failedLog_;    // failed handshakes
    LogRate timedOutLog_;  // handshakes that did not finish in time
    // A peer with the secret can connect again and again.
    LogRate connectionLog_;  // connections made
};

}  // namespace VeltroVirtualChannel::sockbridge
