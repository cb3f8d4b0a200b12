#include "AgentLifecycle.h"

#include <exception>
#include <new>
#include <thread>

#include "HostNames.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "WakeUp.h"
#include "vc_agent/VirtualChannelAgent.h"
#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Thread.h"

namespace VeltroVirtualChannel::hvd {

// Read once, when the loader is constructed; a value stored after that has no effect on the
// existing loader.
std::atomic<uint32_t> protocolType{0};

// initAgent sets the agent and the monitor before it starts the initialisation thread, which then
// fills in the loader and the channel with the gate held. cleanUpAgent deletes all four under the
// same gate.
VirtualChannelAgent::Agent* agentInstance = nullptr;
HvdClientMonitor* clientMonitor = nullptr;
HvdVirtualChannelLoader* channelLoader = nullptr;
VirtualChannel* channelObject = nullptr;
// Allocated and not deleted, so that the detached thread can still use the gate while static
// objects are being destroyed.
LifecycleGate& lifecycleGate = *new LifecycleGate();

namespace {

// Set by the clean-up while it holds the gate: an initialisation thread that
// gets the gate afterwards loads nothing and touches nothing. Read and written
// only with the gate held.
bool cleanedUp = false;

std::atomic<bool> cleanUpWasSkipped{false};

// Whether the initialisation thread is still running. After a completed
// clean-up runAgent waits (bounded) for it to end, so that it never runs on
// while the process's static objects are destroyed by the normal exit.
struct InitialisationThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
};

InitialisationThreadState& initialisationThread() {
    static InitialisationThreadState* const state = new InitialisationThreadState();  // used by a detached thread
    return *state;
}

// Also called by initAgent when the thread could not be started, as otherwise `running` would stay
// true and the shutdown would wait out its deadline for nothing.
void initialisationThreadEnded() {
    InitialisationThreadState& state = initialisationThread();
    std::lock_guard lock(state.mutex);
    state.running = false;
    state.ended.notify_all();
}

void waitForInitialisationThread(std::chrono::steady_clock::time_point deadline) {
    InitialisationThreadState& state = initialisationThread();
    std::unique_lock lock(state.mutex);
    // The predicate is tested before the first wait, so a thread that ended earlier costs no
    // delay. A timeout is not reported: the caller goes on either way.
    state.ended.wait_until(lock, deadline, [&] { return !state.running; });
}

// The body of the initialisation thread; its lines carry this name.
void initializeUnderlyingChannelThread() {
    using namespace Nyx::nyxlogger;
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "initAgentThread()");
    lifecycleGate.acquire();
    if (cleanedUp) {
        // The process is ending and everything is gone already.
        lifecycleGate.release();
        return;
    }
    if (channelLoader == nullptr) {
        try {
            channelLoader = new HvdVirtualChannelLoader(protocolType.load());
        } catch (const std::bad_alloc&) {
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Critical memory allocation failure");
            agentInstance->channelLibraryStatus().failed("out of memory for the channel library's loader");
            lifecycleGate.release();
            return;
        }
    }
    if (channelLoader->loaded()) {
        agentInstance->channelLibraryStatus().setVersion(channelLoader->libraryVersion(), channelLoader->versionProblem());
    }
    channelObject = channelLoader->GetVirtualChannel();
    if (channelObject != nullptr) {
        agentInstance->setChannelFigures(channelLoader->channelFigures());
        agentInstance->channelLibraryStatus().loaded(channelLoader->channelProblem());
        agentInstance->SetVirtualChannel(channelObject);
    } else {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Could not get an instance of underlaying channel");
        const std::string& why = channelLoader->failureReason();
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "No channel: " << (why.empty() ? "no reason known" : why));
        agentInstance->channelLibraryStatus().failed(why.empty() ? "no reason known" : why);
    }
    agentInstance->refreshStatistics();
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "initAgentThread - end");
    lifecycleGate.release();
}

}  // namespace

using namespace Nyx::nyxlogger;

// `busy` is 0 while the gate is free and -1 while it is held: the first caller turns 0 into -1, a
// second one sleeps until release() restores 0. The mutex is held only around the test and the
// change, not for as long as the gate is, which is what lets acquireUntil give up on time during a
// long load.
void LifecycleGate::acquire() {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return busy == 0; });
    busy = -1;
}

bool LifecycleGate::acquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (!released.wait_until(lock, deadline, [&] { return busy == 0; })) return false;
    busy = -1;
    return true;
}

void LifecycleGate::release() {
    {
        std::lock_guard lock(mutex);
        busy = 0;
    }
    // Waking one waiter is enough, since only one can take the gate; its own release wakes the
    // next.
    released.notify_one();
}

// Only signals: the deletion is left to the thread in runAgent, because cleaning up here would
// destroy this monitor and the agent from inside the monitor's own callback.
void HvdClientMonitor::OnAllHvdClientsExited() {
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "All hvd clients have exited, ruvevuri will terminate now");
    signalWakeUpEvent();
}

void HvdClientMonitor::OnHvdClientExited(uint32_t) {}

void HvdClientMonitor::OnHvdClientAdded(uint32_t) {}

// The end is reported here, after the body, so that each of its early returns is covered and the
// gate is already released by then.
void initAgentThread() {
    initializeUnderlyingChannelThread();
    initialisationThreadEnded();
}

// True means that the agent exists, not that it has a channel: the library loads later on the
// other thread, and a failure there, or in starting that thread, is only recorded in the library
// status.
bool initAgent() {
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "Starting Veltro HVD Agent");
    if (agentInstance != nullptr) {
        NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "VC Agent already running");
        return true;
    }
    try {
        agentInstance = new VirtualChannelAgent::Agent(nullptr, "hvda");
        clientMonitor = new HvdClientMonitor();
        agentInstance->getHvdClientInfoManager()->addObserver(clientMonitor);
    } catch (const std::bad_alloc&) {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Critical memory allocation failure");
        // Either pointer may still be null, depending on which allocation failed. The monitor is
        // taken out of the registry before it is deleted, since the registry outlives the agent
        // and would keep a dangling pointer.
        if (agentInstance != nullptr && clientMonitor != nullptr) {
            agentInstance->getHvdClientInfoManager()->removeObserver(clientMonitor);
        }
        delete clientMonitor;
        clientMonitor = nullptr;
        delete agentInstance;
        agentInstance = nullptr;
        return false;
    }
    {
        InitialisationThreadState& state = initialisationThread();
        std::lock_guard lock(state.mutex);
        // Set before the thread starts: a thread that finished first would have its false
        // overwritten by this true, and the shutdown would then wait for a thread already gone.
        state.running = true;
    }
    if (!veltro::os::startDetachedThread(initAgentThread)) {
        // Without the thread the agent runs without a channel, as after a
        // failed load.
        const uint32_t error = veltro::os::lastError();
        initialisationThreadEnded();
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Could not start the initialisation thread, error: " << error);
        agentInstance->channelLibraryStatus().failed("the thread that loads the channel library could not start, error " +
                                                     std::to_string(error));
    }
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "Veltro RUVEvuri started successfully");
    return true;
}

void SetRuvEvuriStartEvent() {
    // Opens an event that must already exist; when it is missing, that is logged and the agent
    // runs on.
    veltro::os::Event start = veltro::os::Event::open(hostObjectName(veltro::names::AgentObject::StartEvent));
    if (!start) {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Event for ruvevuri start not found.");
        return;
    }
    if (start.set()) {
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "SetEvent for ruvevuri start done successfully.");
    } else {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "SetEvent failed, error code: " << veltro::os::lastError());
    }
    start.close();
}

// Nothing cancels this thread: a shutdown that finishes in time ends the process, and this sleep
// with it. The log is flushed first because the forced termination skips the normal exit.
void monitorCurrentProcessThread() {
    std::this_thread::sleep_for(kWatchdogDelay);
    NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Time out, and terminal current process.");
    VirtualChannelLogger_flush();
    veltro::os::terminateCurrentProcess(0);
}

bool cleanUpSkipped() { return cleanUpWasSkipped.load(); }

bool runAgent() {
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "runAgent()");
    if (!initAgent()) {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Exiting due to initialization errors");
        return false;
    }
    SetRuvEvuriStartEvent();

    createWakeUpEvent();
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "blocking on g_hEvent");
    if (!waitWakeUpEvent()) {
        // Nothing could ever wake us; ending now beats running for ever.
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Waiting on g_hEvent failed");
    }

    // From the wake-up on, the whole clean-up has kWatchdogDelay.
    if (!veltro::os::startDetachedThread(monitorCurrentProcessThread)) {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Could not start the watchdog, error: " << veltro::os::lastError());
    }
    closeWakeUpEvent();

    const auto deadline = std::chrono::steady_clock::now() + kCleanUpGateWait;
    if (!cleanUpAgent(deadline)) {
        // The initialisation thread is still inside the library load: nothing
        // can be deleted safely.
        cleanUpWasSkipped.store(true);
        NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "runAgent exiting without cleaning up");
        return true;
    }
    waitForInitialisationThread(deadline);
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "runAgent exiting");
    return true;
}

// Returns false only when the gate was not free by the deadline, and then nothing has been
// touched. The order of deletion matters: the agent goes before the channel it uses but does not
// own, and the channel before the loader.
bool cleanUpAgent(std::chrono::steady_clock::time_point deadline) {
    if (!lifecycleGate.acquireUntil(deadline)) return false;
    if (agentInstance != nullptr && clientMonitor != nullptr) {
        agentInstance->getHvdClientInfoManager()->removeObserver(clientMonitor);
    }
    delete clientMonitor;
    clientMonitor = nullptr;
    delete agentInstance;
    agentInstance = nullptr;
    delete channelObject;  // before its library goes
    channelObject = nullptr;
    delete channelLoader;
    channelLoader = nullptr;
    cleanedUp = true;
    lifecycleGate.release();
    return true;
}

}  // namespace VeltroVirtualChannel::hvd
