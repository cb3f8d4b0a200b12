// A channel for tests: two connected channel objects in one
// process, or one alone with the test playing the peer. Each object delivers
// to its own observers on its own thread, one event at a time and in order;
// SendData only queues, so it may be called from inside a callback and never
// waits for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeltroVirtualChannel/VirtualChannel.h"

namespace veltro::channels {

class InProcessChannel final : public VeltroVirtualChannel::VirtualChannel {
public:
    using Bytes = std::vector<uint8_t>;

    // Two channel objects joined to each other, not yet available. Each end
    // delivers on a thread of the given session (empty: the process's), so
    // that two agents in one process keep their named objects apart.
    static std::pair<std::unique_ptr<InProcessChannel>, std::unique_ptr<InProcessChannel>> makePair(
        const std::string& sessionA = {}, const std::string& sessionB = {});
    // One channel object without a peer: what it sends is only recorded.
    static std::unique_ptr<InProcessChannel> makeAlone();

    ~InProcessChannel() override;

    bool Start() override { return true; }
    void SendData(const uint8_t* data, uint32_t size, bool logCollection) override;
    void AddObserver(VeltroVirtualChannel::Observer* observer) override;
    // Once it returns no callback reaches `observer`; from another thread it
    // waits for a callback in progress, from inside a callback it does not.
    void RemoveObserver(VeltroVirtualChannel::Observer* observer) override;
    bool IsAvailable() const override;
    void Stop() override {}

    // Test controls. Joined channels change together: availability reaches
    // the observers of both objects. Messages sent while unavailable are lost.
    void setAvailable(bool available);
    // Changes the link's availability without telling anybody.
    void setLinkUp(bool available);
    // The transport is going away: observers of this object hear it.
    void reportShutdown();
    // Delivers `bytes` to this object's observers as if the peer had sent them.
    void inject(const Bytes& bytes);
    void injectNull();

    // Everything this object sent, oldest first, with its logCollection flag.
    struct Sent {
        Bytes bytes;
        bool logCollection;
    };
    std::vector<Sent> sent() const;
    void clearSent();
    // Waits until `predicate` holds for what was sent, or the deadline.
    bool waitSent(const std::function<bool(const std::vector<Sent>&)>& predicate,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) const;
    // Waits until every event queued so far has been delivered.
    bool drain(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

private:
    struct Link;
    struct Event {
        enum class Kind { Receive, ReceiveNull, Availability, Shutdown } kind;
        Bytes bytes;
        bool available = false;
    };

    InProcessChannel(std::shared_ptr<Link> link, int side, std::string session);
    void enqueue(Event event);
    void deliverLoop();

    std::shared_ptr<Link> link_;
    const int side_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the delivery thread: new events or stop
    std::condition_variable idle_;      // RemoveObserver and drain: a delivery ended
    std::deque<Event> events_;
    std::set<VeltroVirtualChannel::Observer*> observers_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::vector<Sent> sent_;
    mutable std::condition_variable sentChanged_;
    std::thread thread_;
};

}  // namespace veltro::channels
