// The TCP channel object: carries whole channel messages to one peer over an
// authenticated TCP connection (wire format in README.md).
//
// Threads. Each object runs two threads of its own:
//  - the I/O thread owns every socket: it listens or connects (reconnecting
//    with back-off), runs the handshake, writes queued frames and reads
//    received ones. It never calls an observer and never waits for one.
//  - the callback thread calls the observers, one event at a time, in the
//    order the I/O thread produced them: availability reports, whole received
//    messages, and the shutdown report on destruction.
//
// SendData copies the message into a bounded send buffer and wakes the I/O
// thread; it never touches a socket and never waits for a callback, so it may
// be called from inside a callback and from threads that a callback joins.
// When the buffer is full it waits at most SEND_BUFFER_WAIT for room; if none
// comes, it drops the message and closes the connection (see README.md).
//
// Observers. The callback thread calls an observer without holding the lock of
// the observer list. RemoveObserver takes the observer out of the list at once,
// so no new callback starts for it; when a callback into it is running on the
// callback thread, RemoveObserver waits for that callback to return, but at
// most REMOVE_OBSERVER_WAIT: the caller may hold a lock that the running
// callback is waiting for (the agent holds its channel lock around
// RemoveObserver and takes it in its callbacks), and an unbounded wait would
// then never end. When the wait runs out an error is logged. Called on the
// callback thread itself (from inside a callback) it never waits.
//
// Events received while no observer is registered wait for the first one (the
// I/O thread stops reading when they hold too much). An observer added while
// the connection is up gets its own availability report of true.
//
// The object must not be deleted from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeltroVirtualChannel/VirtualChannel.h"

namespace VeltroVirtualChannel::sockbridge {

namespace net {
class Waker;
}

using namespace std::chrono_literals;

// Queued bytes that SendData accepts without waiting. A single message larger
// than this is accepted when the buffer is empty.
inline constexpr std::size_t SEND_BUFFER_SIZE = 32u * 1024u * 1024u;
// How long SendData waits for room in a full send buffer.
inline constexpr std::chrono::milliseconds SEND_BUFFER_WAIT = 2000ms;
// Received bytes waiting for the callback thread above which reading pauses.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 64u * 1024u * 1024u;
// From TCP connection to both proofs checked.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT = 5000ms;
// Reconnect (and re-listen) back-off: doubles from the first value up to the cap.
inline constexpr std::chrono::milliseconds RETRY_DELAY_FIRST = 100ms;
inline constexpr std::chrono::milliseconds RETRY_DELAY_MAX = 5000ms;
// How long RemoveObserver waits for a running callback into that observer.
inline constexpr std::chrono::milliseconds REMOVE_OBSERVER_WAIT = 5000ms;
// Handshakes that a listener runs at the same time. A further connection makes
// the oldest unfinished one give way, so that connections that never finish
// (without the secret) cannot keep the peer out.
inline constexpr std::size_t MAX_PENDING_HANDSHAKES = 4;

class SockBridge final : public VirtualChannel {
public:
    // Reads its configuration from `configPath` on Start. When `mustExist` is
    // false a missing file means the defaults.
    explicit SockBridge(std::string configPath, bool mustExist = true);
    ~SockBridge() override;
    SockBridge(const SockBridge&) = delete;
    SockBridge& operator=(const SockBridge&) = delete;

    // Reads the configuration and the secret and starts the I/O thread. False,
    // with an error line, when either is refused. True when already started.
    bool Start() override;
    void SendData(const uint8_t* data, uint32_t size, bool logCollection) override;
    void AddObserver(Observer* observer) override;
    void RemoveObserver(Observer* observer) override;
    // True from a completed handshake until the connection is lost.
    bool IsAvailable() const override;
    // Closes the connection and stops the I/O thread; observers stay. Start
    // may be called again.
    void Stop() override;

private:
    class IoLoop;
    friend class IoLoop;

    struct Event {
        enum class Kind { Data, Availability, Shutdown };
        Kind kind = Kind::Data;
        bool available = false;
        std::vector<std::uint8_t> data;
        Observer* target = nullptr;  // null: every observer
    };

    // Called by the I/O thread.
    void wake();
    std::uint64_t connectionUp(const std::string& peer);
    void connectionDown(const std::string& peer, const std::string& reason, std::size_t unsentFrames, bool stopping);
    bool takeDropRequest(std::uint64_t generation);
    bool hasQueuedFrames();
    void takeQueuedFrames(std::deque<std::vector<std::uint8_t>>& into);
    void frameBytesWritten(std::size_t count);
    void deliver(std::vector<std::vector<std::uint8_t>>& frames);
    bool receiveRoom();

    void noteDropped(std::uint32_t size, const char* why);  // sendMutex_ not held
    void pushAvailability(bool available);                   // queueMutex_ held
    void DispatchThread();
    void dispatch(Event& event);

    const std::string configPath_;
    const bool configMustExist_;
    std::unique_ptr<net::Waker> waker_;  // wakes the I/O thread

    std::mutex lifecycleMutex_;  // Start, Stop, destruction
    std::unique_ptr<IoLoop> io_;
    std::thread ioThread_;
    std::atomic<bool> stopIo_{false};
    std::atomic<bool> available_{false};

    // Send side.
    std::mutex sendMutex_;
    std::condition_variable sendRoom_;
    std::deque<std::vector<std::uint8_t>> sendQueue_;  // frames, header included
    std::size_t sendBytes_ = 0;                       // queued and not yet written
    bool sendOpen_ = false;                           // an authenticated connection takes messages
    std::uint64_t sendGeneration_ = 0;                // counts authenticated connections
    std::uint64_t dropGeneration_ = 0;                // a connection to close (0: none)
    std::uint64_t droppedWhileDown_ = 0;                // messages SendData dropped since the last connection
    std::size_t sendWaiters_ = 0;                     // SendData calls waiting for room

    // Observers; lock order: observersMutex_ before queueMutex_.
    std::mutex observersMutex_;
    std::condition_variable callbackReturned_;
    std::vector<Observer*> observers_;
    Observer* current_ = nullptr;  // whose callback runs now

    // Events for the callback thread.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Event> events_;
    std::size_t receivedBytes_ = 0;       // data bytes in events_
    std::size_t pendingAvailability_ = 0;  // untargeted availability events in events_
    bool lastQueuedAvailability_ = false;
    bool haveObservers_ = false;
    bool readPaused_ = false;
    bool closing_ = false;
    bool dispatchDone_ = false;
    std::thread dispatchThread_;
};

}  // namespace VeltroVirtualChannel::sockbridge
