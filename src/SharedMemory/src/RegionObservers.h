// The observers of one region object and the thread of its own that hands
// them every message the object receives. The thread runs while at least one
// observer is subscribed and the region is attached; it looks for a message
// with a bounded wait, so that it sees a request to stop within one pass.
//
// Observers are not owned. None of Subscribe, Unsubscribe and UnsubscribeAll
// may be called from inside a notification (such a call is refused and
// logged), and Stop called there detaches the thread instead of joining it: a
// thread is never joined from itself.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "SharedMemoryI.h"

class RegionObservers {
public:
    // What the thread needs of its region object.
    struct Hooks {
        // One bounded look for a message; empty when none came.
        std::function<std::string()> receive;
        // Whether the region is still attached.
        std::function<bool()> attached;
        // Calls `clearRunning` so that a thread about to wait sees it, then
        // wakes a thread that waits already.
        std::function<void(const std::function<void()>& clearRunning)> interrupt;
    };

    // `source` is told to the observers; `name` (the region's, read at each
    // log line) outlives this object.
    RegionObservers(SharedMemoryI* source, const std::string& name, Hooks hooks);
    RegionObservers(const RegionObservers&) = delete;
    RegionObservers& operator=(const RegionObservers&) = delete;

    // Starts the thread with the first observer.
    void Subscribe(SharedMemoryObserverI* observer);
    // Stops the thread with the last observer, once a notification in
    // progress has returned.
    void Unsubscribe(SharedMemoryObserverI* observer);
    void UnsubscribeAll();

    // Stops the thread and waits for it. Owners call it before any part of
    // what the hooks use goes away.
    void Stop();
    // Asks the thread to end after its current pass, without waiting; for
    // use on the thread itself.
    void RequestStop() { running_ = false; }

    bool Empty();
    bool Running() const { return running_.load(); }
    bool OnOwnThread() const;
    // True on the thread once it has been asked to stop: its waits end early.
    bool StopRequested() const { return OnOwnThread() && !running_.load(); }

private:
    bool RefusedInsideNotification() const;
    void StopLocked();
    void Run();

    SharedMemoryI* source_;
    const std::string& name_;
    Hooks hooks_;
    std::set<SharedMemoryObserverI*> observers_;
    // Held while the observers are told of a message.
    std::mutex observersMutex_;
    // Serialises starting and stopping the thread; taken before
    // observersMutex_, never by the thread itself.
    std::mutex controlMutex_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};
