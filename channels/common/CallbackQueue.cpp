/*
 * Carries events from the threads that queue them to the registered observers, one event at a
 * time. reportAvailability and deliver append to events_; run, on the callback thread, takes the
 * front event and passes it to dispatch, except for a lone message that deliver dispatches itself.
 * dispatching_ admits one dispatcher at a time. observersMutex_ guards the observer list and the
 * callback in progress, queueMutex_ the events, the byte count and the flags. receivedBytes_ ties
 * the two ends together: deliver raises it, run lowers it and resumes paused reading. shutdown
 * ends the object's use, since it joins the thread.
 */
#include "CallbackQueue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "BufferLimits.h"
#include "veltro/os/Thread.h"

namespace VeltroVirtualChannel::channels {

CallbackQueue::CallbackQueue(Nyx::nyxlogger::Logger* logger, const char* threadName,
                             std::function<void()> resumeReading,
                             std::function<void(std::uint64_t, std::uint32_t)> handedOn)
    : logger_(logger),
      threadName_(threadName),
      resumeReading_(std::move(resumeReading)),
      handedOn_(std::move(handedOn)),
      thread_(&CallbackQueue::run, this) {}

CallbackQueue::~CallbackQueue() {
    // shutdown() joins the thread, so after an explicit call the thread is no longer joinable and
    // nothing is queued twice.
    if (thread_.joinable()) shutdown();
}

std::size_t CallbackQueue::shutdown() {
    std::size_t undelivered = 0;
    {
        // Received messages that no callback has taken yet go; availability
        // reports stay, so that observers hear "not available" before the
        // shutdown when the connection was up.
        std::lock_guard queue(queueMutex_);
        undelivered = static_cast<std::size_t>(std::erase_if(events_, [&](const Event& event) {
            if (event.kind != Event::Kind::Data) return false;
            receivedBytes_ -= heldBy(event.data);
            return true;
        }));
        // Queued behind the availability reports that were kept; closing_ is set under the same
        // lock, so run cannot see one without the other.
        events_.push_back(Event{Event::Kind::Shutdown, false, {}, nullptr});
        closing_ = true;
    }
    queueChanged_.notify_all();
    if (undelivered > 0)
        NYX_LOG(logger_, Nyx::nyxlogger::LOG_WARNING, undelivered << " received messages were never delivered: no observer took them");
    {
        std::unique_lock queue(queueMutex_);
        // The timeout decides only whether the error is logged. The join below waits without
        // limit, because the thread still uses this object's members.
        if (!queueChanged_.wait_for(queue, REMOVE_OBSERVER_WAIT, [&] { return dispatchDone_; })) {
            NYX_LOG(logger_, Nyx::nyxlogger::LOG_ERROR, "a callback has not returned for " << REMOVE_OBSERVER_WAIT.count()
                                                                 << " ms; waiting for it before going away");
        }
    }
    thread_.join();
    return undelivered;
}

void CallbackQueue::reportAvailability(bool available) {
    {
        std::lock_guard queue(queueMutex_);
        pushAvailability(available);
    }
    queueChanged_.notify_all();
}

void CallbackQueue::addObserver(Observer* observer) {
    if (observer == nullptr) {
        NYX_LOG(logger_, Nyx::nyxlogger::LOG_ERROR, "AddObserver: null observer ignored");
        return;
    }
    std::lock_guard observers(observersMutex_);
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return;
    observers_.push_back(observer);
    {
        std::lock_guard queue(queueMutex_);
        haveObservers_ = true;
        // Up already and no report on its way: this observer gets its own.
        if (pendingAvailability_ == 0 && lastQueuedAvailability_)
            events_.push_front(Event{Event::Kind::Availability, true, {}, observer});
    }
    queueChanged_.notify_all();
}

void CallbackQueue::removeObserver(Observer* observer) {
    std::unique_lock observers(observersMutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
    {
        std::lock_guard queue(queueMutex_);
        // With the last observer gone, run stops taking events, and they stay queued until another
        // is added.
        haveObservers_ = !observers_.empty();
        // A report meant for it alone goes too.
        std::erase_if(events_, [&](const Event& event) { return event.target == observer; });
    }
    // Waiting here would be a callback waiting for its own return. callingThread_ keeps its value
    // after a callback ends, so it means something only while current_ is set.
    if (current_ != nullptr && callingThread_ == std::this_thread::get_id()) return;  // from inside a callback
    if (current_ == observer &&
        !callbackReturned_.wait_for(observers, REMOVE_OBSERVER_WAIT, [&] { return current_ != observer; })) {
        NYX_LOG(logger_, Nyx::nyxlogger::LOG_ERROR, "RemoveObserver: a callback into the observer has not returned within "
                              << REMOVE_OBSERVER_WAIT.count()
                              << " ms (does it wait for a lock that the caller holds?); returning anyway");
    }
}

std::size_t CallbackQueue::heldBy(const Received& message) {
    // Each message counts with its queue entry, so that a flood of empty
    // messages (4096 in a record of 16 KiB) pauses reading like bytes do.
    return message.buffer.size() + sizeof(Event);
}

bool CallbackQueue::deliver(std::vector<Received>& messages, bool mayCallHere) {
    {
        std::unique_lock queue(queueMutex_);
        if (mayCallHere && messages.size() == 1 && events_.empty() && !dispatching_ && haveObservers_ &&
            !closing_) {
            // Nothing before it: called here, the message keeps its place.
            dispatching_ = true;
            queue.unlock();
            Event event{Event::Kind::Data, false, std::move(messages.front()), nullptr};
            messages.clear();
            dispatch(event);
            queue.lock();
            dispatching_ = false;
            // Events queued meanwhile (an observer's own report) go on.
            if (!events_.empty()) {
                queue.unlock();
                // The notifications sent during the callback found dispatching_ set, and run went
                // back to waiting. Without this one the events would lie there until the next
                // change.
                queueChanged_.notify_all();
            }
            return true;
        }
        for (auto& message : messages) {
            receivedBytes_ += heldBy(message);
            events_.push_back(Event{Event::Kind::Data, false, std::move(message), nullptr});
        }
    }
    messages.clear();
    queueChanged_.notify_all();
    return false;
}

std::size_t CallbackQueue::dropReceived() {
    std::lock_guard queue(queueMutex_);
    // A message in its callback still counts until it returns.
    const auto dropped = static_cast<std::size_t>(std::erase_if(events_, [&](const Event& event) {
        if (event.kind != Event::Kind::Data) return false;
        receivedBytes_ -= heldBy(event.data);
        return true;
    }));
    // The pause ends here without a call to resumeReading_, so a caller that had stopped reading
    // has to start again by itself.
    readPaused_ = false;
    return dropped;
}

bool CallbackQueue::receiveRoom(std::size_t reading) {
    std::lock_guard queue(queueMutex_);
    // With 63 MiB held and 1 MiB being read the sum reaches the 64 MiB bound, and reading pauses.
    // The test for 0 lets a frame above the bound through, which would otherwise be refused
    // forever.
    if (receivedBytes_ == 0 || receivedBytes_ + reading < RECEIVE_BUFFER_SIZE) return true;
    readPaused_ = true;
    return false;
}

void CallbackQueue::pushAvailability(bool available) {
    lastQueuedAvailability_ = available;
    // Reports alternate. One that nobody has seen yet and that this one
    // undoes goes, and this one with it: the observers stay where they were.
    if (!events_.empty() && events_.back().kind == Event::Kind::Availability && events_.back().target == nullptr) {
        // If the last event is an unseen "true" and "false" arrives, both vanish. An equal report
        // is simply not queued again. A message queued in between prevents the merge, since only
        // the last event is looked at.
        if (events_.back().available != available) {
            events_.pop_back();
            --pendingAvailability_;
        }
        return;
    }
    events_.push_back(Event{Event::Kind::Availability, available, {}, nullptr});
    ++pendingAvailability_;
}

void CallbackQueue::run() {
    veltro::os::nameThisThread(threadName_);
    std::unique_lock queue(queueMutex_);
    for (;;) {
        queueChanged_.wait(queue, [&] {
            return !dispatching_ && (closing_ || (haveObservers_ && !events_.empty()));
        });
        // While closing, the remaining events are still delivered, the shutdown report among them.
        // Without an observer nobody could take them, so the loop ends at once.
        if (closing_ && (events_.empty() || !haveObservers_)) break;
        Event event = std::move(events_.front());
        events_.pop_front();
        dispatching_ = true;
        // Only untargeted reports were counted when queued, so only they are taken off.
        if (event.kind == Event::Kind::Availability && event.target == nullptr) --pendingAvailability_;
        queue.unlock();
        dispatch(event);
        if (handedOn_ && event.kind == Event::Kind::Data && event.data.credit != 0) {
            handedOn_(event.data.link, event.data.credit);
        }
        // The message's bytes are held until its callbacks have returned.
        const std::size_t held = event.kind == Event::Kind::Data ? heldBy(event.data) : 0;
        // Frees the message's buffer outside the lock and before its bytes are subtracted, so the
        // count does not fall while the memory is still in use.
        event = Event();
        queue.lock();
        dispatching_ = false;
        receivedBytes_ -= held;
        if (held > 0 && readPaused_ && receivedBytes_ < RECEIVE_BUFFER_SIZE) {
            readPaused_ = false;
            // Runs with queueMutex_ held, so the function must not call a method of this queue
            // that locks it.
            resumeReading_();
        }
    }
    dispatchDone_ = true;
    queueChanged_.notify_all();
}

void CallbackQueue::dispatch(Event& event) {
    static const std::uint8_t emptyMessage = 0;
    std::unique_lock observers(observersMutex_);
    std::vector<Observer*> targets;
    if (event.target != nullptr) {
        targets.push_back(event.target);
    } else {
        // A copy, because callbacks run unlocked and may add or remove observers, which would
        // invalidate an iteration over observers_ itself.
        targets = observers_;
    }
    for (Observer* observer : targets) {
        // Removed meanwhile: no callback any more.
        if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) continue;
        current_ = observer;
        callingThread_ = std::this_thread::get_id();
        observers.unlock();
        try {
            switch (event.kind) {
                case Event::Kind::Data: {
                    const Received& message = event.data;
                    const std::size_t size = message.buffer.size() - message.offset;
                    observer->OnVirtualChannelReceiveData(
                        size == 0 ? &emptyMessage : message.buffer.data() + message.offset,
                        static_cast<std::uint32_t>(size));
                    break;
                }
                case Event::Kind::Availability:
                    observer->OnVirtualChannelAvailabilityChange(event.available);
                    break;
                case Event::Kind::Shutdown:
                    observer->OnVirtualChannelShutdown();
                    break;
            }
        } catch (const std::exception& error) {
            NYX_LOG(logger_, Nyx::nyxlogger::LOG_ERROR, "an observer's callback threw: " << error.what());
        } catch (...) {
            NYX_LOG(logger_, Nyx::nyxlogger::LOG_ERROR, "an observer's callback threw");
        }
        observers.lock();
        current_ = nullptr;
        // Wakes a removeObserver that waits for this callback; it can go on once observersMutex_
        // is released, at the next callback or on return.
        callbackReturned_.notify_all();
    }
}

}  // namespace VeltroVirtualChannel::channels
