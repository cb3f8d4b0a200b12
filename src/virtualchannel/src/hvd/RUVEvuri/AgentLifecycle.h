// The life of the host process after start-up: the agent and its client
// monitor, the background load of the channel library, the launcher's start
// event, the sleep until the process is asked to end, and the bounded
// clean-up with its watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "src/virtualchannel/src/common/HvdClientInfoManager.h"
#include "HvdVirtualChannelLoader.h"
#include "VeltroVirtualChannel/VirtualChannel.h"

namespace VirtualChannelAgent {
class Agent;
}

namespace VeltroVirtualChannel::hvd {

// The protocol number of the command line; written once by wWinMain before any
// other thread starts.
extern std::atomic<uint32_t> protocolType;

// Ends the process when the last registered client process has gone.
class HvdClientMonitor : public VirtualChannelAgent::HvdClientInfoObserver {
public:
    ~HvdClientMonitor() override = default;
    // Wakes runAgent.
    void OnAllHvdClientsExited() override;
    void OnHvdClientExited(uint32_t clientType) override;
    void OnHvdClientAdded(uint32_t clientType) override;
};

// Keeps the initialisation thread and the clean-up apart: whichever holds it
// finishes its work before the other touches the loader, the channel object or
// the agent. Busy flag 0 free, -1 held.
class LifecycleGate {
public:
    void acquire();
    // Gives up at `deadline` when the gate is still held; true when acquired.
    bool acquireUntil(std::chrono::steady_clock::time_point deadline);
    void release();

private:
    std::mutex mutex;
    std::condition_variable released;
    int32_t busy = 0;
};

// The process-wide objects of the host. Written only with the gate held, or by
// initAgent before the initialisation thread starts; the clean-up deletes them.
extern VirtualChannelAgent::Agent* agentInstance;
extern HvdClientMonitor* clientMonitor;
extern HvdVirtualChannelLoader* channelLoader;
extern VirtualChannel* channelObject;
// Never destroyed: the detached initialisation thread may still use it while
// the process ends.
extern LifecycleGate& lifecycleGate;

// How long the clean-up waits for the gate, and how long after the wake-up the
// watchdog ends the process.
inline constexpr std::chrono::milliseconds kCleanUpGateWait{5000};
inline constexpr std::chrono::milliseconds kWatchdogDelay{10000};

// Runs the process until it is asked to end and cleans up; returns when the
// process is to end: false when the agent could not be created (it never
// started), true otherwise.
bool runAgent();
// Creates the agent and its client monitor and starts the initialisation
// thread; true when the agent exists afterwards.
bool initAgent();
// The initialisation thread: loads the channel library under the gate and
// hands the channel object to the agent. Does nothing once the clean-up ran.
void initAgentThread();
// Tells the launcher that the agent has started.
void SetRuvEvuriStartEvent();
// The watchdog: ends the whole process, exit code 0, after kWatchdogDelay.
[[noreturn]] void monitorCurrentProcessThread();

// The clean-up: with the gate acquired by `deadline`, deletes the client
// monitor, the agent, the channel object and the loader, in this order, and
// marks the clean-up as done, so that a later initialisation thread touches
// nothing. False, with nothing deleted, when the gate stays held.
bool cleanUpAgent(std::chrono::steady_clock::time_point deadline);

// True when runAgent returned without cleaning up because the initialisation
// thread still held the gate. The process must then end at once, without the
// normal exit (which would wait for a library load that may never end).
bool cleanUpSkipped();

}  // namespace VeltroVirtualChannel::hvd
