// A channel library for the host's tests: its channel object is available as
// soon as the agent observes it and plays a minimal peer agent, answering the
// agent's CTL_CONNECT with a CTL_CONNECT_READY, so that the two connect.
//
// Build variants: VELTRO_TESTLIB_LOAD_DELAY_MS makes loading the library take
// that long (-1: for ever); VELTRO_TESTLIB_HANG_ON_DELETE makes deleting the
// channel object never return; VELTRO_TESTLIB_VERSION adds the export
// ChannelVersion saying that text; VELTRO_TESTLIB_CLIENT_EXPORT adds the export
// SetChannelClient, and ChannelFigures saying "client=<name>" with the name
// the loader had given when the channel object was made.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeltroVirtualChannel/VirtualChannel.h"
#include "vc_agent/VCMessage.h"

#ifndef VELTRO_TESTLIB_LOAD_DELAY_MS
#define VELTRO_TESTLIB_LOAD_DELAY_MS 0
#endif
#ifndef VELTRO_TESTLIB_HANG_ON_DELETE
#define VELTRO_TESTLIB_HANG_ON_DELETE 0
#endif
#ifndef VELTRO_TESTLIB_CLIENT_EXPORT
#define VELTRO_TESTLIB_CLIENT_EXPORT 0
#endif

namespace {

constexpr const char* kPeerVersion = "9.8.7.6-scripted";
constexpr const char* kPeerStreams = "Basic-Generic-GenericUnReliable-LogCollection-Media-StringCipher-";

void sleepForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs while the library is being loaded, before the loader gets it back. A
// load that never ends first creates the file that
// VELTRO_TESTLIB_LOADING_MARKER names, if any, for tests that wait for it.
__attribute__((constructor)) void slowLoad() {
    constexpr int delayMs = VELTRO_TESTLIB_LOAD_DELAY_MS;
    if (delayMs < 0) {
        if (const char* marker = std::getenv("VELTRO_TESTLIB_LOADING_MARKER")) {
            if (std::FILE* file = std::fopen(marker, "w")) std::fclose(file);
        }
        sleepForever();
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
}

class ScriptedPeerChannel final : public VeltroVirtualChannel::VirtualChannel {
public:
    ScriptedPeerChannel() : thread_([this] { run(); }) {}

    ~ScriptedPeerChannel() override {
        if (VELTRO_TESTLIB_HANG_ON_DELETE) sleepForever();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    bool Start() override { return true; }

    // Only queues: the answer goes out on the channel's own thread.
    void SendData(const uint8_t* data, uint32_t size, bool) override {
        if (data == nullptr) return;
        push(Event{Event::Kind::FromAgent, std::vector<uint8_t>(data, data + size)});
    }

    void AddObserver(VeltroVirtualChannel::Observer* observer) override {
        {
            std::lock_guard lock(mutex_);
            observers_.insert(observer);
        }
        push(Event{Event::Kind::Available, {}});
    }

    void RemoveObserver(VeltroVirtualChannel::Observer* observer) override {
        std::unique_lock lock(mutex_);
        observers_.erase(observer);
        if (std::this_thread::get_id() != thread_.get_id()) idle_.wait(lock, [&] { return !delivering_; });
    }

    bool IsAvailable() const override { return true; }
    void Stop() override {}

private:
    struct Event {
        enum class Kind { FromAgent, Available, ToAgent } kind;
        std::vector<uint8_t> bytes;
    };

    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        wake_.notify_all();
    }

    // The peer's side of the handshake.
    void answer(const std::vector<uint8_t>& bytes) {
        VirtualChannelAgent::VCMessage message;
        message.parseFromArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (!message.isValid() || message.getType() != VirtualChannelAgent::CTL_CONNECT) return;
        VirtualChannelAgent::VCMessage reply;
        reply.setType(VirtualChannelAgent::CTL_CONNECT_READY);
        reply.setSupportedStreams(kPeerStreams);
        reply.setVersion(kPeerVersion);
        std::vector<uint8_t> out(reply.getSize());
        if (reply.serializeToArray(out.data(), static_cast<uint32_t>(out.size()))) {
            push(Event{Event::Kind::ToAgent, std::move(out)});
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !events_.empty(); });
            if (stopping_) return;
            Event event = std::move(events_.front());
            events_.pop_front();
            if (event.kind == Event::Kind::FromAgent) {
                lock.unlock();
                answer(event.bytes);
                lock.lock();
                continue;
            }
            const std::set<VeltroVirtualChannel::Observer*> observers = observers_;
            delivering_ = true;
            lock.unlock();
            for (auto* observer : observers) {
                if (event.kind == Event::Kind::Available) {
                    observer->OnVirtualChannelAvailabilityChange(true);
                } else {
                    observer->OnVirtualChannelReceiveData(event.bytes.data(), static_cast<uint32_t>(event.bytes.size()));
                }
            }
            lock.lock();
            delivering_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Event> events_;
    std::set<VeltroVirtualChannel::Observer*> observers_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

#ifdef VELTRO_TESTLIB_VERSION
// The version it says it is, as a copy an upgrade left behind would.
extern "C" __attribute__((visibility("default"))) uint32_t ChannelVersion(char* buffer, uint32_t capacity) {
    const std::string version = VELTRO_TESTLIB_VERSION;
    const auto length = static_cast<uint32_t>(std::min<std::size_t>(version.size(), capacity));
    std::memcpy(buffer, version.data(), length);
    return length;
}
#endif

#if VELTRO_TESTLIB_CLIENT_EXPORT
namespace {
std::string toldClient;                 // by SetChannelClient
std::map<const void*, std::string> clientAtCreation;  // per channel object
}  // namespace

extern "C" __attribute__((visibility("default"))) void SetChannelClient(const char* clientName) {
    toldClient = clientName == nullptr ? "(null)" : clientName;
}

extern "C" __attribute__((visibility("default"))) uint32_t ChannelFigures(VeltroVirtualChannel::VirtualChannel* channel,
                                                                          char* buffer, uint32_t capacity) {
    const std::string line = "client=" + clientAtCreation[channel];
    const auto length = static_cast<uint32_t>(std::min<std::size_t>(line.size(), capacity));
    std::memcpy(buffer, line.data(), length);
    return length;
}
#endif

extern "C" __attribute__((visibility("default"))) VeltroVirtualChannel::VirtualChannel* CreateInstance() {
    auto* channel = new ScriptedPeerChannel();
#if VELTRO_TESTLIB_CLIENT_EXPORT
    clientAtCreation[channel] = toldClient;
#endif
    return channel;
}
