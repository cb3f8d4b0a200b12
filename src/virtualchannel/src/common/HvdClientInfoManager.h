// The registry of the local client processes that announced themselves to the
// agent: one process id per client type, each watched until it ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ZEDUzirevizuVovuvi/ProcessMonitor.h"

namespace VirtualChannelAgent {

// Told when a client registers, when a watched client process ends and when
// none is left. Called with the registry's observer lock held: an observer
// must not add or remove observers from inside a notification.
class HvdClientInfoObserver {
public:
    virtual ~HvdClientInfoObserver() = default;
    virtual void OnAllHvdClientsExited() = 0;
    virtual void OnHvdClientExited(uint32_t clientType) = 0;
    virtual void OnHvdClientAdded(uint32_t clientType) = 0;
};

class HvdClientInfoManager {
public:
    HvdClientInfoManager();
    // Stops watching; no notification runs after it returns.
    ~HvdClientInfoManager();
    HvdClientInfoManager(const HvdClientInfoManager&) = delete;
    HvdClientInfoManager& operator=(const HvdClientInfoManager&) = delete;

    // Registers `processId` as the client of `clientType` and watches it.
    void SetHVDClientInfo(uint32_t processId, uint32_t clientType);
    // Removes the first entry (in client-type order) of `processId`.
    void removeHVDClientInfo(uint32_t processId);
    // The process monitor's report of ended processes.
    void onHvdClientProcessesExited(const std::set<uint32_t>& processIds);

    void addObserver(HvdClientInfoObserver* observer);
    void removeObserver(HvdClientInfoObserver* observer);

private:
    std::mutex observerMutex_;
    std::set<HvdClientInfoObserver*> observers_;
    std::mutex clientMutex_;
    std::map<uint32_t, uint32_t> clients_;  // client type -> process id
    // Last: its thread calls into the members above and stops first.
    std::unique_ptr<ZEDUzirevizuVovuvi::ProcessMonitor> monitor_;
};

}  // namespace VirtualChannelAgent
