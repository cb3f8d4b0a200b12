// The queue of callbacks and the observers they go to.
//
// Contract. The callbacks come one at a time, in the order the events were
// queued: availability reports, whole received messages, the shutdown report
// last. This object's own callback thread calls them, except a received
// message that deliver() may hand to the observers on the I/O thread itself
// (when nothing is queued and no callback runs, so the order holds). An
// observer is called without any lock of the queue held, so a callback may
// call back into the channel (SendData, AddObserver, RemoveObserver); on the
// I/O thread, SendData never waits for room (SendBuffer). While a callback
// runs on the I/O thread, the object neither reads nor writes queued
// messages: callbacks must not wait long (the agent's wait only for its own
// locks, held briefly). removeObserver takes the observer out at once, so no
// new callback starts for it; when a callback into it is running,
// removeObserver waits for it to return, but at most REMOVE_OBSERVER_WAIT:
// the caller may hold a lock that the callback waits for (the agent holds its
// channel lock around RemoveObserver and takes it in its callbacks). Called
// from inside a callback, on either thread, it never waits.
//
// Events queued while no observer is registered wait for the first one; an
// observer added while the connection is up gets its own report of true.
// Received messages of a connection that closed before a callback took them
// are dropped (dropReceived), never delivered after its report of false.
// Received messages, each with its queue entry, count against
// RECEIVE_BUFFER_SIZE until their callbacks have returned, together with the
// frame the I/O thread is reading: above it receiveRoom() is false (the I/O
// thread stops reading), and `resumeReading` is called from the callback
// thread once the callbacks have made room. A frame larger than the bound is
// read while nothing else is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "VeltroVirtualChannel/VirtualChannel.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace VeltroVirtualChannel::channels {

// A received message: the bytes of `buffer` from `offset` on. A library
// whose far side waits for room back marks it with the link it came on and
// the room it took (`credit`), and is told once the observers have it.
struct Received {
    std::vector<std::uint8_t> buffer;
    std::size_t offset = 0;
    std::uint64_t link = 0;
    std::uint32_t credit = 0;
};

class CallbackQueue {
public:
    // Starts the callback thread, named `threadName` (at most 15 characters);
    // logs under `logger` (the channel library's).
    // `handedOn`, when given, is called on the callback thread, without a
    // lock, once the observers have returned from a message with a credit.
    CallbackQueue(Nyx::nyxlogger::Logger* logger, const char* threadName, std::function<void()> resumeReading,
                  std::function<void(std::uint64_t link, std::uint32_t credit)> handedOn = {});
    // Shuts down when shutdown() has not been called.
    ~CallbackQueue();
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;

    // Any thread.
    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

    // The I/O thread's.
    // Queues one data event per message, in order, and empties `messages`.
    // With `mayCallHere`, a single message is handed to the observers on the
    // calling thread instead when nothing is queued, no callback runs and
    // an observer is registered; returns true when it was.
    bool deliver(std::vector<Received>& messages, bool mayCallHere = false);
    // False while the received messages waiting or being delivered, and the
    // `reading` bytes held for the frame in progress, hold too much.
    bool receiveRoom(std::size_t reading = 0);
    void reportAvailability(bool available);
    // Drops the received messages that no callback has taken yet (their
    // connection closed) and returns their number; the availability reports
    // stay. A callback that runs goes on.
    std::size_t dropReceived();

    // Drops the received messages no callback has taken yet (returns their
    // number), keeps the availability reports, queues the shutdown report and
    // waits for the callback thread to finish them (an error line after
    // REMOVE_OBSERVER_WAIT, then waiting on). Once only.
    std::size_t shutdown();

private:
    struct Event {
        enum class Kind { Data, Availability, Shutdown };
        Kind kind = Kind::Data;
        bool available = false;
        Received data;
        Observer* target = nullptr;  // null: every observer
    };

    // What a received message holds while it waits: its bytes and its event.
    static std::size_t heldBy(const Received& message);
    void pushAvailability(bool available);  // queueMutex_ held
    void run();
    void dispatch(Event& event);

    Nyx::nyxlogger::Logger* const logger_;
    const char* const threadName_;
    const std::function<void()> resumeReading_;
    const std::function<void(std::uint64_t, std::uint32_t)> handedOn_;

    // Lock order: observersMutex_ before queueMutex_.
    std::mutex observersMutex_;
    std::condition_variable callbackReturned_;
    std::vector<Observer*> observers_;
    Observer* current_ = nullptr;   // whose callback runs now
    std::thread::id callingThread_;  // and on which thread

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Event> events_;
    std::size_t receivedBytes_ = 0;       // held by the data events in events_ and in dispatch (heldBy)
    std::size_t pendingAvailability_ = 0;  // untargeted availability events in events_
    bool lastQueuedAvailability_ = false;
    bool haveObservers_ = false;
    bool readPaused_ = false;
    bool dispatching_ = false;  // an event is out of the queue, its callbacks not done
    bool closing_ = false;
    bool dispatchDone_ = false;
    std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace VeltroVirtualChannel::channels
