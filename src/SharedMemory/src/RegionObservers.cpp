/*
 * Delivers the messages of a region to its observers on one background thread, which starts with a
 * subscription and is stopped when the last observer leaves. controlMutex_ serialises starting and
 * stopping, while observersMutex_ guards the set and is held during a delivery. Where both are
 * needed, controlMutex_ is taken first. The thread itself takes only observersMutex_, so it can
 * finish while a caller holds controlMutex_ and joins it.
 */
#include "RegionObservers.h"

#include <exception>
#include <iterator>
#include <utility>

#include "SharedMemoryLog.h"

namespace {

// The observers of which object this thread notifies, if any.
thread_local const RegionObservers* tlsThreadOf = nullptr;

}  // namespace

RegionObservers::RegionObservers(SharedMemoryI* source, const std::string& name, Hooks hooks)
    : source_(source), name_(name), hooks_(std::move(hooks)) {}

// Compares with this object, so an observer notified by one region may still change the observers
// of another.
bool RegionObservers::OnOwnThread() const { return tlsThreadOf == this; }

bool RegionObservers::Empty() {
    std::lock_guard lock(observersMutex_);
    return observers_.empty();
}

// A change from inside a notification would alter the set while Run walks it, and removing the
// last observer would make the thread join itself.
bool RegionObservers::RefusedInsideNotification() const {
    if (!OnOwnThread()) return false;
    SHM_LOG(LOG_ERROR, "Observers cannot be changed from inside a notification, stream: " << name_);
    return true;
}

void RegionObservers::Subscribe(SharedMemoryObserverI* observer) {
    if (RefusedInsideNotification()) return;
    if (observer == nullptr) {
        SHM_LOG(LOG_DEBUG, "Null observer, stream: " << name_);
        return;
    }
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(observersMutex_);
        observers_.insert(observer);
    }
    if (!running_) {
        // A thread that ended by itself (its region went away) is reaped first.
        if (thread_.joinable()) thread_.join();
        // Set before the thread starts, because Run leaves its loop as soon as it reads false.
        running_ = true;
        thread_ = std::thread(&RegionObservers::Run, this);
    }
}

void RegionObservers::Unsubscribe(SharedMemoryObserverI* observer) {
    SHM_LOG(LOG_DEBUG, "Unsubscribe observer start, stream: " << name_);
    if (RefusedInsideNotification()) return;
    std::lock_guard control(controlMutex_);
    bool empty = false;
    {
        // Waits for a notification in progress to return.
        std::lock_guard lock(observersMutex_);
        observers_.erase(observer);
        empty = observers_.empty();
    }
    // Joins after observersMutex_ is released: Run needs that mutex to finish a delivery, and
    // holding it here could block both threads.
    if (empty) StopLocked();
    SHM_LOG(LOG_DEBUG, "Unsubscribe observer stop, stream: " << name_);
}

void RegionObservers::UnsubscribeAll() {
    if (RefusedInsideNotification()) return;
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(observersMutex_);
        observers_.clear();
    }
    StopLocked();
}

void RegionObservers::Stop() {
    if (OnOwnThread()) {
        // Dropping the last reference inside a notification: the thread
        // cannot wait for itself.
        running_ = false;
        SHM_LOG(LOG_ERROR, "Shared memory object destroyed by its own observer thread, stream: " << name_);
        // Destroying a std::thread that is still joinable would terminate the process.
        if (thread_.joinable()) thread_.detach();
        return;
    }
    std::lock_guard control(controlMutex_);
    StopLocked();
}

// The caller holds controlMutex_. The flag is cleared through the interrupt hook, and the join
// then waits until Run has left its loop, including a notification in progress.
void RegionObservers::StopLocked() {
    if (running_) hooks_.interrupt([this] { running_ = false; });
    if (thread_.joinable()) thread_.join();
}

void RegionObservers::Run() {
    tlsThreadOf = this;
    while (running_ && hooks_.attached()) {
        std::string text = hooks_.receive();
        // Checked again because a stop or a detach may have come while receive was waiting; an
        // empty text is not delivered.
        if (running_ && hooks_.attached() && !text.empty()) {
            std::lock_guard lock(observersMutex_);
            for (auto it = observers_.begin(); it != observers_.end(); ++it) {
                // Only the last observer may be given the string by move, since an earlier move
                // could leave the others without the text.
                auto last = std::next(it) == observers_.end();
                // An observer's failure stays with that observer: the others
                // and the next messages are still delivered.
                try {
                    (*it)->onNewMessageReceived(last ? std::move(text) : text, source_);
                } catch (const std::exception& e) {
                    SHM_LOG(LOG_ERROR, "Observer failed: " << e.what() << ", stream: " << name_);
                } catch (...) {
                    SHM_LOG(LOG_ERROR, "Observer failed, stream: " << name_);
                }
            }
        }
    }
    tlsThreadOf = nullptr;
}
