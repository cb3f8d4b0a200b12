/*
 * Carries messages between two channel objects through event queues. SendData records a message
 * and, if the link is up, queues it at the peer; the test controls queue their events the same
 * way, and deliverLoop hands them to the observers with no lock held. The link's mutex guards the
 * two ends and the availability, while each object's own mutex guards its queue, observers and
 * record. Where both are held the link's is taken first, so code holding mutex_ must not lock the
 * link.
 */
#include "InProcessChannel.h"

#include "veltro/os/NamedObjects.h"

namespace veltro::channels {

// What two joined objects share: each other and whether the link is up.
struct InProcessChannel::Link {
    std::mutex mutex;
    // Not owned: each object enters itself on construction and clears its slot on destruction.
    // Using an end only under the mutex keeps it alive for that time.
    InProcessChannel* ends[2] = {nullptr, nullptr};
    bool available = false;
};

std::pair<std::unique_ptr<InProcessChannel>, std::unique_ptr<InProcessChannel>> InProcessChannel::makePair(
    const std::string& sessionA, const std::string& sessionB) {
    auto link = std::make_shared<Link>();
    std::unique_ptr<InProcessChannel> a(new InProcessChannel(link, 0, sessionA));
    std::unique_ptr<InProcessChannel> b(new InProcessChannel(link, 1, sessionB));
    return {std::move(a), std::move(b)};
}

std::unique_ptr<InProcessChannel> InProcessChannel::makeAlone() {
    // Slot 1 stays null, so SendData finds no peer to queue to.
    return std::unique_ptr<InProcessChannel>(new InProcessChannel(std::make_shared<Link>(), 0, {}));
}

InProcessChannel::InProcessChannel(std::shared_ptr<Link> link, int side, std::string session)
    : link_(std::move(link)), side_(side) {
    {
        std::lock_guard lock(link_->mutex);
        link_->ends[side_] = this;
    }
    // Started last, when the object is registered and its members are ready. The session is set
    // before the loop, so every callback runs in it.
    thread_ = std::thread([this, session] {
        veltro::os::setThreadSession(session);
        deliverLoop();
    });
}

InProcessChannel::~InProcessChannel() {
    {
        // Leaving the link comes first: it waits out a peer that is just queueing here, and
        // afterwards none can reach this object.
        std::lock_guard lock(link_->mutex);
        link_->ends[side_] = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Events still queued are dropped. The join also means the object must not be destroyed from
    // one of its own callbacks.
    thread_.join();
}

void InProcessChannel::SendData(const uint8_t* data, uint32_t size, bool logCollection) {
    Bytes bytes(data, data + size);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the link is looked at, so messages that get lost show up in sent() too.
        sent_.push_back(Sent{bytes, logCollection});
    }
    sentChanged_.notify_all();
    std::lock_guard lock(link_->mutex);
    InProcessChannel* peer = link_->ends[1 - side_];
    // Availability counts at the time of sending: a message already queued is still delivered if
    // the link goes down afterwards.
    if (link_->available && peer != nullptr) peer->enqueue(Event{Event::Kind::Receive, std::move(bytes), false});
}

void InProcessChannel::AddObserver(VeltroVirtualChannel::Observer* observer) {
    std::lock_guard lock(mutex_);
    observers_.insert(observer);
}

void InProcessChannel::RemoveObserver(VeltroVirtualChannel::Observer* observer) {
    std::unique_lock lock(mutex_);
    observers_.erase(observer);
    // On the delivery thread delivering_ stays true until this very callback returns, so waiting
    // would never end.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    idle_.wait(lock, [this] { return !delivering_; });
}

bool InProcessChannel::IsAvailable() const {
    std::lock_guard lock(link_->mutex);
    return link_->available;
}

void InProcessChannel::setAvailable(bool available) {
    std::lock_guard lock(link_->mutex);
    link_->available = available;
    for (InProcessChannel* end : link_->ends) {
        // Queued under the link's lock, so a message sent after the change lines up behind the
        // availability event. The event is queued even if the value stays the same.
        if (end != nullptr) end->enqueue(Event{Event::Kind::Availability, {}, available});
    }
}

void InProcessChannel::setLinkUp(bool available) {
    std::lock_guard lock(link_->mutex);
    link_->available = available;
}

void InProcessChannel::reportShutdown() { enqueue(Event{Event::Kind::Shutdown, {}, false}); }
void InProcessChannel::inject(const Bytes& bytes) { enqueue(Event{Event::Kind::Receive, bytes, false}); }
void InProcessChannel::injectNull() { enqueue(Event{Event::Kind::ReceiveNull, {}, false}); }

std::vector<InProcessChannel::Sent> InProcessChannel::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void InProcessChannel::clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

bool InProcessChannel::waitSent(const std::function<bool(const std::vector<Sent>&)>& predicate,
                                std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must work on its argument and not call sent() or
    // other locking methods.
    return sentChanged_.wait_for(lock, deadline, [&] { return predicate(sent_); });
}

bool InProcessChannel::drain(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, since the last event leaves it before its callbacks run.
    return idle_.wait_for(lock, deadline, [this] { return events_.empty() && !delivering_; });
}

void InProcessChannel::enqueue(Event event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    wake_.notify_all();
}

void InProcessChannel::deliverLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
        // Stopping wins over events still waiting.
        if (stopping_) return;
        Event event = std::move(events_.front());
        events_.pop_front();
        // A copy, because callbacks may add or remove observers; one added now hears from the next
        // event on.
        std::vector<VeltroVirtualChannel::Observer*> targets(observers_.begin(), observers_.end());
        // Set before the lock is released, so a RemoveObserver on another thread sees the round
        // and waits for its end.
        delivering_ = true;
        lock.unlock();
        for (VeltroVirtualChannel::Observer* observer : targets) {
            // An observer removed by an earlier one in this round is skipped.
            {
                std::lock_guard check(mutex_);
                if (observers_.count(observer) == 0) continue;
            }
            switch (event.kind) {
            case Event::Kind::Receive:
                observer->OnVirtualChannelReceiveData(event.bytes.data(), static_cast<uint32_t>(event.bytes.size()));
                break;
            case Event::Kind::ReceiveNull: observer->OnVirtualChannelReceiveData(nullptr, 0); break;
            case Event::Kind::Availability: observer->OnVirtualChannelAvailabilityChange(event.available); break;
            case Event::Kind::Shutdown: observer->OnVirtualChannelShutdown(); break;
            }
        }
        lock.lock();
        delivering_ = false;
        idle_.notify_all();
    }
}

}  // namespace veltro::channels
