// The bounds and times of a SockBridge channel object (README.md has them in a table).
#pragma once

#include <chrono>
#include <cstddef>

#include "channels/common/BufferLimits.h"

namespace VeltroVirtualChannel::sockbridge {

using namespace std::chrono_literals;

// The send and receive buffers' bounds (channels/common/BufferLimits.h).
using channels::RECEIVE_BUFFER_SIZE;
using channels::REMOVE_OBSERVER_WAIT;
using channels::SEND_BUFFER_SIZE;
using channels::SEND_BUFFER_WAIT;
// SendData writes a message of at most QUICK_SEND_MAX bytes on its caller's
// thread when no message was offered for QUIET_LINK_GAP and nothing waits: a
// lone message then skips the wake-up of the I/O thread, while messages that
// follow each other more closely still go through it, which overlaps their
// sealing with the sender's next message and lets them share records.
inline constexpr std::size_t QUICK_SEND_MAX = 128u * 1024u;
inline constexpr std::chrono::microseconds QUIET_LINK_GAP = 100us;
// The I/O thread calls the observers itself with a message that arrives alone
// on a link that received nothing for QUIET_RECEIVE_GAP, while no callback
// runs or waits and nothing waits to be written: a lone message then skips
// the callback thread's wake-up. Messages that come closer together go
// through the callback thread, so that the I/O thread reads and opens the
// next while the callbacks take the last, and so do those that come while
// the I/O thread has messages to write.
inline constexpr std::chrono::microseconds QUIET_RECEIVE_GAP = 100us;
// From TCP connection to both proofs checked.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT = 5000ms;
// Reconnect (and re-listen) back-off: doubles from the first value up to the cap.
inline constexpr std::chrono::milliseconds RETRY_DELAY_FIRST = 100ms;
inline constexpr std::chrono::milliseconds RETRY_DELAY_MAX = 5000ms;
// Handshakes that a listener runs at the same time. A further connection makes
// the oldest unfinished one give way, so that connections that never finish
// (without the secret) cannot keep the peer out.
inline constexpr std::size_t MAX_PENDING_HANDSHAKES = 4;

}  // namespace VeltroVirtualChannel::sockbridge
