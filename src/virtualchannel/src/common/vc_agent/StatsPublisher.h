// Publishes the agent's statistics snapshot: a thread that writes the text
// about once a second, and at once when a reader asks for it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "src/SharedMemory/src/StatsRegion.h"
#include "veltro/os/Mutex.h"

namespace VirtualChannelAgent {

class StatsPublisher {
public:
    using Compose = std::function<std::string()>;
    // Makes the snapshot objects of `name` and starts publishing what
    // `compose` gives; publishes nothing when they cannot be made
    // (started() is then false).
    StatsPublisher(const std::string& name, Compose compose);
    // Stops and joins the thread.
    ~StatsPublisher();
    // Stops publishing snapshots; the channel's state can still be told.
    void stop();
    StatsPublisher(const StatsPublisher&) = delete;
    StatsPublisher& operator=(const StatsPublisher&) = delete;

    bool started() const { return thread_.joinable(); }
    // Publishes a new snapshot now.
    void refresh() { writer_.wake(); }
    // Tells the clients the channel's state at once, as `current` gives it
    // (asked under this object's lock, so that the last state told is the
    // last one asked for). Once Ending was told, nothing else is.
    void publishChannel(const std::function<PublishedChannel()>& current);

private:
    void run();

    veltro::os::Mutex channelMutex_;
    bool ending_ VELTRO_GUARDED_BY(channelMutex_) = false;

    StatsRegionWriter writer_;
    Compose compose_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace VirtualChannelAgent
