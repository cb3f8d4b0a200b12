// Start-up of the host process: the command line, logging, the instance
// marker and the thread that waits for the launcher's shutdown request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentLifecycle.h"
#include "CommandLine.h"
#include "ConfigurationCheck.h"
#include "HostNames.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "WakeUp.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Entry.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Thread.h"

using namespace Nyx::nyxlogger;
using namespace VeltroVirtualChannel::hvd;
namespace zv = ZEDUzirevizuVovuvi;

namespace {

// How often the waiter looks whether it is to stop while it waits.
constexpr uint32_t kShutdownWaiterPollMs = 100;
// How long wWinMain waits for the waiter to let go of the shutdown event.
constexpr auto kShutdownWaiterStopWait = std::chrono::seconds(2);
// How long wWinMain waits for the waiter to hold the shutdown event before the
// agent starts (and with it the channel library's load).
constexpr auto kShutdownWaiterReadyWait = std::chrono::seconds(2);

// The shutdown waiter runs detached. It is under way before the agent starts:
// on Windows a thread that starts while another is inside a library load
// waits for the loader's lock before it runs at all, so a channel library
// whose load never ends would keep the shutdown request from being seen.
// When the process ends another way (the last client left), wWinMain tells it
// to stop and waits until it has let go of the shutdown event, so that no
// object of ours outlives the process.
struct ShutdownWaiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool running = false;
    bool ready = false;  // holds the shutdown event, or has given up on it
};

ShutdownWaiter& shutdownWaiter() {
    static ShutdownWaiter* const waiter = new ShutdownWaiter();  // a detached thread may outlive main
    return *waiter;
}

void shutdownWaiterReady() {
    ShutdownWaiter& waiter = shutdownWaiter();
    std::lock_guard lock(waiter.mutex);
    waiter.ready = true;
    waiter.changed.notify_all();
}

void waitShutdownWaiterReady() {
    ShutdownWaiter& waiter = shutdownWaiter();
    std::unique_lock lock(waiter.mutex);
    waiter.changed.wait_for(lock, kShutdownWaiterReadyWait, [&] { return waiter.ready || !waiter.running; });
}

bool shutdownWaiterToStop() {
    ShutdownWaiter& waiter = shutdownWaiter();
    std::lock_guard lock(waiter.mutex);
    return waiter.stop;
}

void stopShutdownWaiter() {
    ShutdownWaiter& waiter = shutdownWaiter();
    std::unique_lock lock(waiter.mutex);
    waiter.stop = true;
    waiter.changed.wait_for(lock, kShutdownWaiterStopWait, [&] { return !waiter.running; });
}

}  // namespace

// Opens the log file in `directory` and writes the start-up banner. The
// directory is not created here.
void configureLogging(const std::string& directory) {
    VirtualChannelLogger_init(logFilePath(directory));
    VirtualChannelLogger_setAppenderType(kLogAppenderType);
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "*---------------------------------------------------------*");
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "Logging Started.");
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "Product Version: " << kProductVersion);
}

// Waits once for the launcher's shutdown event and then wakes runAgent.
// Returns 0 after the shutdown request (or when told to stop), -1 on failure.
int waitOnTerminateEventShutdown() {
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "Starting the thread which waits on ruvevuri termination event.");
    veltro::os::Event shutdown = veltro::os::Event::createOrOpen(hostObjectName(veltro::names::AgentObject::ShutdownEvent), true, false);
    shutdownWaiterReady();
    if (!shutdown) {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "CreateEvent for ruvevuri temination failed.");
        return -1;
    }
    veltro::os::WaitResult result = veltro::os::WaitResult::Timeout;
    while ((result = shutdown.wait(kShutdownWaiterPollMs)) == veltro::os::WaitResult::Timeout) {
        if (shutdownWaiterToStop()) {
            shutdown.close();
            return 0;
        }
    }
    if (result == veltro::os::WaitResult::Signaled) {
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "ruvevuri received termination event. Process will terminate now");
        shutdown.close();
        signalWakeUpEvent();
        return 0;
    }
    shutdown.close();
    NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Error while waiting on terminate signal.");
    return -1;
}

namespace {

// The shutdown waiter's thread: the waiter, then the news that it has ended.
void shutdownWaiterThread() {
    waitOnTerminateEventShutdown();
    ShutdownWaiter& waiter = shutdownWaiter();
    std::lock_guard lock(waiter.mutex);
    waiter.running = false;
    waiter.changed.notify_all();
}

// A stop request of the system (a service manager's SIGTERM, a terminal's
// Ctrl+C) ends the agent the way its shutdown event does.
void stopRequested() {
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "ruvevuri received a stop request. Process will terminate now");
    signalWakeUpEvent();
}

}  // namespace

int wWinMain(void*, void*, wchar_t*, int) {
    // Before any thread starts, so that none of them takes the stop signals.
    veltro::os::watchStopRequests(stopRequested);
    const std::wstring line = veltro::os::commandLine();
    if (const std::string information = hostInformation(line); !information.empty()) {
        veltro::os::showText(information, L"RuvEvuri");
        return 0;
    }
    const std::wstring checked = checkedFields(line);
    HostCommandLine parsed;
    if (!parseHostCommandLine(checked.empty() ? line : checked, parsed)) {
        veltro::os::messageBox(L"Wrong command line", L"RuvEvuri");
        return kExitWrongCommandLine;
    }
    if (!checked.empty()) return checkConfiguration(parsed);
    protocolType.store(parsed.protocol);
    configureLogging(parsed.logDirectory);
    // Agents and clients of this session that were killed leave objects that
    // nobody holds any more, some of them large regions: they go now.
    if (const std::size_t removed = veltro::os::removeAbandonedObjects(); removed > 0) {
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "Removed abandoned named objects of the session: " << removed);
    }
    NYX_LOG(virtualChannelLogger(), LOG_INFO, "Client Type: " << parsed.clientTypeName);
    zv::VDIClientInfo::getInstance()->setClientType(parsed.clientType);

    bool started = false;
    {
        zv::ProcessIdentifier instanceMarker(hostObjectName(veltro::names::AgentObject::InstanceMarker));
        // A second agent of the client in one session would attach to the
        // first one's regions and announce itself to its clients: it ends
        // here and leaves the first one and its objects as they are.
        if (const uint32_t other = instanceMarker.heldElsewhere(); other != 0) {
            const std::string clientName = zv::VDIClientInfo::getInstance()->getClientName();
            const std::string holder = other == UINT32_MAX ? "starting" : "process " + std::to_string(other);
            const std::string refusal = "Another agent of client " + clientName + " runs in this session (" +
                                        holder + "); this one ends.";
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, refusal);  // on standard error too
            VirtualChannelLogger_flush();
            return kExitAnotherAgent;
        }
        // The waiter runs until the shutdown request, or until it is told to stop.
        {
            std::lock_guard lock(shutdownWaiter().mutex);
            shutdownWaiter().running = true;
        }
        if (!veltro::os::startDetachedThread(shutdownWaiterThread)) {
            std::lock_guard lock(shutdownWaiter().mutex);
            shutdownWaiter().running = false;
        }
        waitShutdownWaiterReady();
        started = runAgent();
        stopShutdownWaiter();
    }
    if (cleanUpSkipped()) {
        // The initialisation thread is stuck in the library load and holds the
        // loader's lock: the normal exit would wait for it (for ever, if the
        // load never returns). End here, with the same exit code.
        VirtualChannelLogger_flush();
        veltro::os::terminateCurrentProcess(kExitEnded);
    }
    return started ? kExitEnded : kExitNotStarted;
}
