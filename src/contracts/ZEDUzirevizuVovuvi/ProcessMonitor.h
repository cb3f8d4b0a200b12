// Watches processes and reports those that end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace ZEDUzirevizuVovuvi {

class ProcessMonitor {
public:
    using ExitCallback = std::function<void(const std::set<uint32_t>& endedProcessIds)>;

    // `onExit` runs on the monitor's own thread, with the ids of the processes
    // that ended since the last call, as soon as the kernel reports them.
    explicit ProcessMonitor(ExitCallback onExit);
    // Stops the monitor's thread; no callback runs after it returns. Must not
    // be called from inside the callback.
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // Watches the process `pid`. A process that is already gone is reported at
    // once. Watching a watched process again changes nothing. The watch follows
    // the process itself, not its id: a later process that reuses the id is
    // not mistaken for it.
    // At most kMaxWatched processes are watched at once (each holds a handle);
    // beyond, false.
    bool monitorProcess(uint32_t pid);
    static constexpr std::size_t kMaxWatched = 64;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ZEDUzirevizuVovuvi
