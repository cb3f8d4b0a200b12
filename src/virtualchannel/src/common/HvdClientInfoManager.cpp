/*
 * Keeps a map from client type to process id and turns the process monitor's exit reports into
 * observer calls. Registration stores the pid, announces the type and then starts the watch; an
 * exit runs the other way on the monitor's thread, announcing first and erasing after. Clients and
 * observers have separate mutexes, and where both are held the client one is taken first.
 */
#include "HvdClientInfoManager.h"

#include "src/contracts/VirtualChannelLogger.h"

namespace VirtualChannelAgent {

using namespace Nyx::nyxlogger;

namespace {
// The first entry, in client-type order, that holds `processId`.
std::map<uint32_t, uint32_t>::iterator findByProcess(std::map<uint32_t, uint32_t>& clients, uint32_t processId) {
    // The map is keyed by type, so a pid needs a scan; the caller holds clientMutex_ for as long
    // as it uses the iterator.
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->second == processId) return it;
    }
    return clients.end();
}
}  // namespace

HvdClientInfoManager::HvdClientInfoManager()
    : monitor_(std::make_unique<ZEDUzirevizuVovuvi::ProcessMonitor>(
          [this](const std::set<uint32_t>& ended) { onHvdClientProcessesExited(ended); })) {}

// Waits for the monitor's thread, so the registry must not be destroyed from inside an exit
// notification.
HvdClientInfoManager::~HvdClientInfoManager() { monitor_.reset(); }

void HvdClientInfoManager::SetHVDClientInfo(uint32_t processId, uint32_t clientType) {
    {
        std::lock_guard clientLock(clientMutex_);
        auto it = clients_.find(clientType);
        // One entry per client type; types beyond the bound are not taken.
        if (it == clients_.end() && clients_.size() >= ZEDUzirevizuVovuvi::ProcessMonitor::kMaxWatched) {
            NYX_LOG(virtualChannelLogger(), LOG_ERROR,
                    "Client info refused, " << clients_.size() << " client types are registered, client type: "
                                            << clientType << ", pid: " << processId);
            return;
        }
        // With type 2 at pid 100, pid 200 overwrites it and is announced; sending 200 again
        // changes nothing.
        if (it == clients_.end() || it->second != processId) {
            NYX_LOG(virtualChannelLogger(), LOG_DEBUG,
                    "Add hvd client info, client type: " << clientType << ", pid: " << processId);
            clients_[clientType] = processId;
            std::lock_guard observerLock(observerMutex_);
            // clientMutex_ is still held and not recursive, so an observer must not call back into
            // the registry here.
            for (HvdClientInfoObserver* observer : observers_) observer->OnHvdClientAdded(clientType);
        }
    }
    // Comes after the entry is stored, so that a process already gone is found when its exit is
    // reported.
    if (!monitor_->monitorProcess(processId)) {
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Client process not watched, pid: " << processId);
    }
}

void HvdClientInfoManager::removeHVDClientInfo(uint32_t processId) {
    std::lock_guard clientLock(clientMutex_);
    auto it = findByProcess(clients_, processId);
    if (it == clients_.end()) return;
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG,
            "Remove hvd client info, client type: " << it->first << ", pid: " << processId);
    clients_.erase(it);
}

void HvdClientInfoManager::onHvdClientProcessesExited(const std::set<uint32_t>& processIds) {
    for (uint32_t processId : processIds) {
        uint32_t clientType = 0;
        {
            std::lock_guard clientLock(clientMutex_);
            auto it = findByProcess(clients_, processId);
            if (it != clients_.end()) clientType = it->first;
        }
        {
            std::lock_guard observerLock(observerMutex_);
            for (HvdClientInfoObserver* observer : observers_) observer->OnHvdClientExited(clientType);
        }
        // Takes clientMutex_ itself, hence the closed scopes above.
        removeHVDClientInfo(processId);
    }
    // Checked once per batch, after all removals.
    bool empty = false;
    {
        std::lock_guard clientLock(clientMutex_);
        empty = clients_.empty();
    }
    if (empty) {
        std::lock_guard observerLock(observerMutex_);
        for (HvdClientInfoObserver* observer : observers_) observer->OnAllHvdClientsExited();
    }
}

void HvdClientInfoManager::addObserver(HvdClientInfoObserver* observer) {
    std::lock_guard observerLock(observerMutex_);
    observers_.insert(observer);
}

void HvdClientInfoManager::removeObserver(HvdClientInfoObserver* observer) {
    // Waits for a running notification to finish; afterwards the observer gets no more calls.
    std::lock_guard observerLock(observerMutex_);
    observers_.erase(observer);
}

}  // namespace VirtualChannelAgent
