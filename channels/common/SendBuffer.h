// The bounded send buffer between SendData and the I/O thread.
//
// Contract. push() may be called from any thread, from inside a callback too:
// it never touches a socket and waits at most SEND_BUFFER_WAIT for room (a
// single frame larger than SEND_BUFFER_SIZE is taken when the buffer is
// empty). On the thread that drains the buffer (drainedOnThisThread) it never
// waits, as nobody else would make the room: a frame that does not fit is
// queued beyond the bound. That thread sends only from the callbacks it
// delivers itself, which it does only while nothing waits to be written,
// so the overshoot is what one callback sends. Every other call is the I/O thread's. The frames queued belong to
// the connection opened last (open()); close() discards them. While no
// connection is open, push() drops the frame and counts it. When push() gives
// up waiting for room, it drops its frame, stops taking more, and asks the
// I/O thread to close that connection (takeDropRequest); the caller then
// wakes the I/O thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "src/contracts/VirtualChannelLogger.h"

namespace VeltroVirtualChannel::channels {

class SendBuffer {
public:
    // Logs under `logger` (the channel library's).
    explicit SendBuffer(Nyx::nyxlogger::Logger* logger) : logger_(logger) {}

    using Frame = std::vector<std::uint8_t>;

    enum class Pushed {
        Queued,       // behind other frames: the I/O thread is on its way
        QueuedFirst,  // into an empty buffer: wake the I/O thread
        Dropped,      // not connected (logged, or counted for the next connection)
        Stalled,      // no room in time: dropped, the connection is to close; wake the I/O thread
    };
    // Queues `frame`, which carries a message of `messageSize` bytes.
    Pushed push(Frame frame, std::uint32_t messageSize);

    // The calling thread is the one that drains this buffer (the I/O
    // thread), until it ends.
    void drainedOnThisThread();

    // A new connection takes frames from now on. Returns its generation;
    // `droppedMeanwhile` gets the number of messages dropped since the last one.
    std::uint64_t open(std::uint64_t& droppedMeanwhile);
    struct Discarded {
        std::size_t frames = 0;
        std::size_t bytes = 0;
    };
    // No connection takes frames any more; the queued ones go.
    Discarded close();
    // True once for a connection that push() gave up on.
    bool takeDropRequest(std::uint64_t generation);
    bool hasFrames();
    // The bytes queued and not yet written.
    std::size_t queuedBytes();
    // Moves every queued frame, in order, to the end of `into`.
    void takeFrames(std::deque<Frame>& into);
    // Room for `count` more bytes: taken frames reached the socket (a record
    // gives back the queued bytes of every message it held).
    void written(std::size_t count);

private:
    Nyx::nyxlogger::Logger* const logger_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<Frame> queue_;
    std::size_t bytes_ = 0;              // queued and not yet written
    bool open_ = false;                  // a connection takes frames
    std::uint64_t generation_ = 0;       // counts connections
    std::uint64_t dropGeneration_ = 0;   // a connection to close (0: none)
    std::uint64_t droppedWhileDown_ = 0;  // messages dropped since the last connection
    std::size_t waiters_ = 0;            // push() calls waiting for room
};

}  // namespace VeltroVirtualChannel::channels
