#include "SharedMemoryWin.h"

#include <cstring>
#include <mutex>

#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/SharedMemory/src/SharedMemoryLog.h"
#include "veltro/os/Error.h"
#include "veltro/os/Text.h"
#include "veltro/os/Time.h"

SharedMemoryWin::~SharedMemoryWin() {
    StopObserverThread();
    // The mapping outlives this object when others hold it: a reader's offer
    // of batches must not.
    std::lock_guard exchange(exchangeMutex);
    if (view) WithdrawBatchOffer();
}

uint32_t SharedMemoryWin::CurrentTickCount() { return veltro::os::tickCount(); }

bool SharedMemoryWin::CreateOrOpen(const std::string& regionName, uint32_t size, bool create) {
    if (initialised) {
        SHM_LOG(LOG_DEBUG, "Shared Memory already initialized. SM: " << regionName);
        return false;
    }
    // The size comes from clients and the peer: checked here too, so that
    // size + header never wraps whoever calls.
    if (!CheckRegionSize(regionName, size)) return false;
    dataSize = size;
    totalSize = size + SharedMemoryLayout::kHeaderSize;
    mappingName = "Local\\" + regionName;

    if (create) {
        SHM_LOG(LOG_INFO, "Creating shared memory: " << mappingName);
        mapping = veltro::os::FileMapping::createOrOpen(veltro::os::widen(mappingName), totalSize);
    } else {
        SHM_LOG(LOG_INFO, "Opening shared memory: " << regionName);
        mapping = veltro::os::FileMapping::open(veltro::os::widen(mappingName));
    }
    if (!mapping) {
        const uint32_t error = veltro::os::lastError();  // the caller's to report
        SHM_LOG(LOG_DEBUG, "Failed to create/open shared memory: " << regionName);
        veltro::os::setLastError(error);
        return false;
    }
    if (create && mapping.alreadyExisted()) {
        SHM_LOG(LOG_INFO, "Shared Memory is already created. SM: " << regionName);
    }
    // Fails when an existing mapping is smaller than this participant's size.
    view = mapping.map(totalSize);
    if (!view) {
        mapping.close();
        SHM_LOG(LOG_DEBUG, "Failed to map shared memory: " << regionName);
        return false;
    }
    viewAddress = view.data();
    initialised = true;
    return true;
}

bool SharedMemoryWin::Close() {
    // Observers should be gone by now; an observer thread that still runs
    // must not outlive the view.
    if (observers.OnOwnThread()) {
        observers.RequestStop();
    } else {
        StopObserverThread();
    }
    {
        std::lock_guard exchange(exchangeMutex);
        if (view) {
            std::memset(view.data(), 0, totalSize);
            DetachHeader();
            viewAddress = nullptr;
            view.unmap();
        }
        if (mapping) mapping.close();
    }
    SHM_LOG(LOG_INFO, "Shared Memory closed.");
    return true;
}
