// The sending half of the authenticated connection: its sealer, the frames
// sealed and not yet written, and the writes to its socket.
//
// Contract. The I/O thread attaches a connection once its handshake has
// passed and detaches it before the socket closes; between the two it calls
// write() whenever the socket is writable and something waits. sendNow() is
// SendData's quick path and may be called from any thread: on a quiet link
// (no message offered for QUIET_LINK_GAP, nothing queued, nothing sealed and
// unwritten) it seals a message of at most QUICK_SEND_MAX bytes and
// writes it on the caller's thread, so that a lone message does not wait for
// the I/O thread to wake. It never waits: while the I/O thread writes, or
// while messages follow each other closely (the I/O thread batches those into
// records), it declines and the message goes through the send buffer. What
// the socket does not take at once, and a frame whose write failed, stay for
// the I/O thread (the caller wakes it), whose write() goes on with it or
// reports the failure that closes the connection; the frame is then counted
// with the unsent ones. Frames go out in the order they were sealed, whoever
// writes them.
//
// Lock order: this object's lock before the send buffer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChannelStats.h"
#include "FrameCodec.h"
#include "Limits.h"
#include "Net.h"
#include "Shared.h"
#include "Wire.h"
#include "veltro/os/Status.h"
#include "veltro/os/Time.h"

namespace VeltroVirtualChannel::sockbridge {

class Outbound {
public:
    Outbound(SendBuffer& sendBuffer, ChannelStats& stats) : sendBuffer_(sendBuffer), stats_(stats) {}
    Outbound(const Outbound&) = delete;
    Outbound& operator=(const Outbound&) = delete;

    // I/O thread. `socket` takes frames sealed with `key` from now on, after
    // `handshakeRest` (what is left of the handshake's own output). False when
    // the system refused the key: the connection must close.
    bool attach(const net::Socket& socket, const AeadKey& key, WireVersion version,
                std::vector<std::uint8_t> handshakeRest);
    // I/O thread, before the socket closes: drops whatever was not written and
    // returns the number of messages it held.
    std::size_t detach();

    enum class Sent {
        Declined,  // not taken: queue it
        Written,   // on the wire
        Left,      // sealed and left for the I/O thread: wake it
    };
    // Any thread: the quick path for `outgoing` (makeOutgoing's layout).
    Sent sendNow(std::vector<std::uint8_t>& outgoing);

    // I/O thread: seals what the send buffer holds and writes until the
    // socket would block or a pass's budget is spent. A failed Status (its
    // reason for the log) means the connection must close.
    veltro::os::Status write();
    // I/O thread: something waits to be written.
    bool hasOutput();

private:
    using Flush = net::Flush;
    // Writes sealed frames until they are out or `budget` is spent (Done, the
    // budget less what went out) or the socket would block (Blocked); mutex_
    // held.
    Flush writeSealed(std::size_t& budget, int& error);

    SendBuffer& sendBuffer_;
    ChannelStats& stats_;

    std::mutex mutex_;
    const net::Socket* socket_ = nullptr;  // null: no connection
    WireVersion version_ = WireVersion::Frames;
    std::optional<FrameSealer> sealer_;
    std::deque<std::vector<std::uint8_t>> taken_;  // taken from the send buffer, not yet sealed
    std::deque<SealedFrame> sealed_;               // sealed, in order
    std::size_t sealedOffset_ = 0;                 // bytes of the first one already written
    std::string failure_;                          // a quick send's failure, for the I/O thread to report
    veltro::os::QuietGap offered_{QUIET_LINK_GAP};  // sendNow's calls
};

}  // namespace VeltroVirtualChannel::sockbridge
