#include "MultipleWritersOneReaderSM.h"

#include <chrono>
#include <thread>

#include "SharedMemoryLog.h"

MultipleWritersOneReaderSM::~MultipleWritersOneReaderSM() { StopObserverThread(); }

bool MultipleWritersOneReaderSM::WriteData(const char* data, uint32_t& size) {
    if (!initialised || mode != Mode::Writer || !header) {
        SHM_LOG(LOG_DEBUG, "Illegal operation!");
        return false;
    }
    const uint32_t start = CurrentTickCount();
    uint32_t now = start;
    for (;;) {
        const int32_t holders = header.writersLock().increment();
        if (holders > 1) {
            header.writersLock().decrement();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        now = CurrentTickCount();
        if (holders == 1) break;
        if (now - start >= kLockTimeoutMs) return false;
    }
    // 0 means free: a holder whose clock reads 0 records 1 instead.
    const int32_t lockTime = now == 0 ? 1 : static_cast<int32_t>(now);
    header.lockTime().exchange(lockTime);
    const bool written = SharedMemoryBase::WriteData(data, size);
    // Released only when it is still this writer's: a lock that the reader
    // released on its behalf may be another writer's by now.
    if (header.lockTime().compareExchange(0, lockTime) == lockTime) header.writersLock().decrement();
    return written;
}

std::string MultipleWritersOneReaderSM::ReadData(uint32_t& size, uint32_t timeoutMs) {
    std::string result = SharedMemoryBase::ReadData(size, timeoutMs);
    if (result.empty()) ReleaseStaleLock();
    return result;
}

void MultipleWritersOneReaderSM::ReleaseStaleLock() {
    if (!IsAttached() || !header) return;
    // Any lock time but 0 means held. It is a tick count, which reads negative
    // as a signed value once the clock passes 2^31 ms (24.8 days), so the sign
    // says nothing.
    const int32_t lockTime = header.lockTime().load();
    if (lockTime == 0 || CurrentTickCount() - static_cast<uint32_t>(lockTime) <= kStaleLockMs) return;
    // Only the lock whose time was read: its holder may have released it and
    // another writer taken it since.
    if (header.lockTime().compareExchange(0, lockTime) != lockTime) return;
    header.writersLock().decrement();
    SHM_LOG(LOG_DEBUG, "Writers' lock released on behalf of a vanished holder, stream: " << name);
}
