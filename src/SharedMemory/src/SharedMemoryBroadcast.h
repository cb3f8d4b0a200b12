// One writer, any number of readers. Each message must fit the data area and
// travels whole; every reader that looks in time gets it, and the writer waits
// for its readers only up to a bound, so a slow reader misses messages instead
// of stopping the writer. Readers wait for the writer's notification, and
// look at least every 20 ms.
//
// Header: offset 0 the writer counter, 4 the read count, 8 the message id,
// 12 the readers in progress, 16 to 28 the chunk header (always 1 of 1, both
// lengths the message length).
#pragma once

#include <cstdint>
#include <string>

#include "SharedMemoryWin.h"

class SharedMemoryBroadcast : public SharedMemoryWin {
public:
    SharedMemoryBroadcast();
    // A reader takes its share out of the read count (see LeaveReaders).
    ~SharedMemoryBroadcast() override;

    // Attaches as a reader: counts itself in the read count, writes the
    // message id into the readers in progress (the writer's sign of an open)
    // and takes the message present at opening as seen.
    bool Open(const std::string& regionName, uint32_t size) override;
    // Refuses a message longer than the data area. Waits at most 3000 ms for
    // the readers counted at the previous write to have taken it; a previous
    // write older than 2000 ms no longer blocks, nor one older than 50 ms
    // when a reader opened or left since. With no reader counted at the
    // previous write, it waits until one opens, all the 3000 ms if none does.
    bool WriteData(const char* data, uint32_t& size) override;
    // Waits for the writer's notification of a message this reader has not
    // seen, at most 20 ms, then returns the newest such message. A copy
    // during which a writer was at work is taken again, up to kReadAttempts
    // times 1 ms apart, then left for the next look. The time-out is not
    // used.
    std::string ReadData(uint32_t& size, uint32_t timeoutMs) override;

    // A writer first gives the readers counted at its last write the rest of
    // that write's 2000 ms to take it, so that its last message is not zeroed
    // under them; then detaches as every region does.
    bool Close() override;

    bool LockForWriting(uint32_t timeoutMs);
    void UnlockReading();

    static constexpr uint32_t kWriteLockTimeoutMs = 3000;
    static constexpr uint32_t kStaleWriteMs = 2000;
    static constexpr uint32_t kNewReaderGraceMs = 50;
    static constexpr uint32_t kReadPollMs = 20;
    static constexpr uint32_t kReadAttempts = 3;

protected:
    using SharedMemoryWin::ReadData;
    bool NewMessage(bool update) override;
    // Returns once a message this reader has not seen is there, or after at
    // most `timeoutMs`; at once for 0.
    void WaitForNewMessage(uint32_t timeoutMs);
    // Whether the readers attached at the last write have taken it, or need
    // not be waited for any longer.
    bool ReadersHaveTakenTheLastWrite();
    bool ReadersChanged() const;
    void LeaveReaders();

    uint32_t lastWriteTime = 0;
    int32_t expectedReadCount = 0;
    int32_t lastSeenMessageId = 0;
    // This reader's last share of the read count was its open, not a take.
    bool countedByOpen = false;
    // The longest wait for a notification before each look of ReadData. A
    // subclass that plays the writer itself between the looks (the region
    // fuzz target) sets it to 0.
    uint32_t readPollMs = kReadPollMs;
};
