// The bounds of the buffers a channel library keeps between the agent and
// its link (each library's README has them in its table of bounds).
#pragma once

#include <chrono>
#include <cstddef>

namespace VeltroVirtualChannel::channels {

using namespace std::chrono_literals;

// Queued bytes that SendData accepts without waiting. A single message larger
// than this is accepted when the buffer is empty.
inline constexpr std::size_t SEND_BUFFER_SIZE = 32u * 1024u * 1024u;
// How long SendData waits for room in a full send buffer.
inline constexpr std::chrono::milliseconds SEND_BUFFER_WAIT = 2000ms;
// Received bytes waiting for the callback thread above which reading pauses.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 64u * 1024u * 1024u;
// How long RemoveObserver waits for a running callback into that observer.
inline constexpr std::chrono::milliseconds REMOVE_OBSERVER_WAIT = 5000ms;

}  // namespace VeltroVirtualChannel::channels
