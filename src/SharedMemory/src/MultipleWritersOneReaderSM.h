// Any number of writers, one reader. Writers take turns through a lock in the
// region header (offset 0 the lock counter, held by the writer whose increment
// made it 1; offset 4 the tick count at which the holder took it, 0 when
// free) and then use the plain chunked exchange. The reader releases a lock
// whose holder has not returned within 2000 ms when its own read comes back
// empty. Both the reader and a returning holder release a lock only while its
// time is still the one they know (compare-and-swap), so that neither frees a
// lock that another writer has taken since.
#pragma once

#include <cstdint>
#include <string>

#include "src/SharedMemory/src/Windows/SharedMemoryWin.h"

class MultipleWritersOneReaderSM : public SharedMemoryWin {
public:
    MultipleWritersOneReaderSM() { batchExchange = false; }
    ~MultipleWritersOneReaderSM() override;

    // Takes the writers' lock (attempts 1 ms apart, given up after 2000 ms,
    // without a log line), writes as the plain exchange does and releases it.
    bool WriteData(const char* data, uint32_t& size) override;
    // The plain read; when it comes back empty, a lock older than 2000 ms is
    // released on behalf of its vanished holder.
    std::string ReadData(uint32_t& size, uint32_t timeoutMs) override;

    static constexpr uint32_t kLockTimeoutMs = 2000;
    static constexpr uint32_t kStaleLockMs = 2000;

protected:
    using SharedMemoryWin::ReadData;
    // Releases the writers' lock when its holder took it more than 2000 ms
    // ago, and only that holder's lock.
    void ReleaseStaleLock();
};
