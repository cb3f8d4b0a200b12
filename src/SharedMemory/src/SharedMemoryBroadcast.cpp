#include "SharedMemoryBroadcast.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "SharedMemoryLayout.h"
#include "SharedMemoryLog.h"

namespace {

void sleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

SharedMemoryBroadcast::SharedMemoryBroadcast() { plainIdentifiers = false; }

SharedMemoryBroadcast::~SharedMemoryBroadcast() {
    StopObserverThread();
    if (initialised && mode == 2) LeaveReaders();
}

// A reader that leaves without a word costs its writer the stale bound on
// each of the next two writes: it is in the expected read count but takes
// nothing. So it takes back what it put into the read count since the last
// write (its take, or its open) and leaves a sign of a change of readers,
// after which the writer trusts the count again. Under the named mutex,
// which the writer holds from its reset of the count to the advance of the
// id.
void SharedMemoryBroadcast::LeaveReaders() {
    if (!header || !namedMutex.lock(kNewReaderGraceMs)) return;
    const bool counted = header.messageId().load() == lastSeenMessageId;
    if (counted) header.readCount().decrement();
    header.readersInProgress().exchange(counted && !countedByOpen ? SharedMemoryLayout::kReaderLeftAfterTakingMark
                                                                  : SharedMemoryLayout::kReaderLeftMark);
    namedMutex.unlock();
}

bool SharedMemoryBroadcast::Open(const std::string& regionName, uint32_t size) {
    if (!SharedMemoryBase::Open(regionName, size)) return false;
    AttachHeader();
    mode = 2;
    NewMessage(true);
    header.readCount().increment();
    countedByOpen = true;
    return true;
}

bool SharedMemoryBroadcast::NewMessage(bool update) {
    if (!header || !initialised) return false;
    const int32_t messageId = header.messageId().load();
    if (messageId == lastSeenMessageId) return false;
    if (update) lastSeenMessageId = messageId;
    return true;
}

bool SharedMemoryBroadcast::LockForWriting(uint32_t timeoutMs) {
    const uint32_t start = CurrentTickCount();
    for (;;) {
        if (!observers.Empty()) {
            if (!observers.Running()) return false;
            // A writing object with observers: wait while its observer thread
            // runs, but no longer than the time-out.
            if (CurrentTickCount() - start >= timeoutMs) return false;
            sleepOneMs();
            continue;
        }
        if (!initialised) return false;
        if (header) {
            header.writerCounter().increment();
            if (ReadersChanged()) {
                // A reader opened since the last write (it wrote the message
                // id here) or one of ours left (it wrote a mark). An open
                // also went into the read count, where it cannot be told from
                // a take, so the count says nothing this time; the readers
                // attached at the last write are given the grace in which
                // every reader looks (at least every 20 ms).
                if (CurrentTickCount() - lastWriteTime >= kNewReaderGraceMs) {
                    header.readersInProgress().exchange(0);
                    return true;
                }
                header.writerCounter().decrement();
            } else if (ReadersHaveTakenTheLastWrite()) {
                return true;
            } else {
                header.writerCounter().decrement();
            }
        }
        if (CurrentTickCount() - start >= timeoutMs) return false;
        sleepOneMs();
    }
}

// More readers at work than can be: the sign an open (the message id) or a
// reader of ours that left (a mark) writes into the readers in progress.
bool SharedMemoryBroadcast::ReadersChanged() const { return header.readersInProgress().load() > 1; }

// The read count holds the takes of the last message and the opens since it
// was written; the expected read count is what it held at that write.
bool SharedMemoryBroadcast::ReadersHaveTakenTheLastWrite() {
    const int32_t readCount = header.readCount().load();
    // No reader counted at the previous write: nobody to wait for once one
    // has opened, nobody to write for before.
    if (expectedReadCount == 0) return readCount != 0;
    return readCount == expectedReadCount || CurrentTickCount() - lastWriteTime > kStaleWriteMs;
}

bool SharedMemoryBroadcast::Close() {
    if (initialised && mode == 1 && header && expectedReadCount > 0) {
        // Readers do not signal a take; they are looked at as LockForWriting
        // looks at them: a change of readers since shortens the wait to the
        // grace in which every reader looks.
        for (;;) {
            const uint32_t bound = ReadersChanged() ? kNewReaderGraceMs : kStaleWriteMs;
            if (header.readCount().load() >= expectedReadCount || CurrentTickCount() - lastWriteTime > bound) break;
            sleepOneMs();
        }
    }
    return SharedMemoryWin::Close();
}

bool SharedMemoryBroadcast::WriteData(const char* data, uint32_t& size) {
    if (!initialised || mode != 1) {
        SHM_LOG(LOG_DEBUG, "Illegal operation!");
        return false;
    }
    if (data == nullptr) {
        SHM_LOG(LOG_DEBUG, "Null data pointer!");
        return false;
    }
    if (size > dataSize) {
        SHM_LOG(LOG_DEBUG, "Message too long!");
        return false;
    }
    if (!LockForWriting(kWriteLockTimeoutMs)) {
        SHM_LOG(LOG_DEBUG, "Failed to lock for writing!");
        return false;
    }
    if (!header || !initialised) return false;
    // The named mutex is taken before the data area is touched: a message
    // that could not be announced under its own id would be read under the
    // previous one.
    if (!namedMutex.lock()) {
        header.writerCounter().decrement();
        SHM_LOG(LOG_ERROR, "Message not announced, the named mutex is not free, stream: " << name);
        return false;
    }
    // The writer counter stays raised from before the first byte changes
    // until the id is advanced (taking the mutex orders the raise before the
    // bytes): readers check it around their copy.
    header.setChunk({1, 1, size, size});
    std::memcpy(header.data(), data, size);
    // Taken in one step, so that no reader's count falls between the look and
    // the reset.
    expectedReadCount = header.readCount().exchange(0);
    lastWriteTime = CurrentTickCount();
    AdvanceMessageIDLocked();
    namedMutex.unlock();
    header.writerCounter().decrement();
    readCondition.notify();
    return true;
}

std::string SharedMemoryBroadcast::ReadData(uint32_t& size, uint32_t /*timeoutMs*/) {
    std::string result;
    size = 0;
    if (!initialised || mode != 2) {
        SHM_LOG(LOG_DEBUG, "Illegal operation!");
        return result;
    }
    WaitForNewMessage(readPollMs);
    for (uint32_t attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (attempt > 0) sleepOneMs();
        if (!initialised || !NewMessage(false)) return result;
        if (!header) {
            SHM_LOG(LOG_INFO, "Failed to lock for reading!");
            return result;
        }
        const int32_t messageId = header.messageId().load();
        // A writer at work: its message is not whole yet.
        if (header.writerCounter().load() != 0) continue;
        header.readersInProgress().increment();
        // The header is written by another process: both lengths are checked
        // against the data area before anything is copied.
        const uint32_t total = header.totalLength().load();
        const uint32_t chunkLength = header.chunkLength().load();
        if (total > dataSize || chunkLength > dataSize) {
            UnlockReading();
            lastSeenMessageId = messageId;
            SHM_LOG(LOG_DEBUG, "Invalid message length!");
            return result;
        }
        result.assign(reinterpret_cast<const char*>(header.data()), chunkLength);
        // A full barrier between the copy and the looks below.
        UnlockReading();
        // Whole only when no writer started in the meantime and the id is
        // still the one the copy began under; otherwise it is taken again.
        if (header.writerCounter().load() != 0 || header.messageId().load() != messageId) {
            result.clear();
            continue;
        }
        lastSeenMessageId = messageId;
        header.readCount().increment();
        countedByOpen = false;
        break;
    }
    size = static_cast<uint32_t>(result.size());
    return result;
}

void SharedMemoryBroadcast::WaitForNewMessage(uint32_t timeoutMs) {
    if (timeoutMs == 0) return;
    const uint32_t start = CurrentTickCount();
    if (!namedMutex.lock(timeoutMs)) return;
    // The writer advances the id under the named mutex and notifies after:
    // looked at under the mutex, no message can fall between look and wait.
    if (!NewMessage(false)) {
        const uint32_t spent = CurrentTickCount() - start;
        if (spent < timeoutMs && !readCondition.timed_wait(namedMutex, timeoutMs - spent)) return;
    }
    namedMutex.unlock();
}

void SharedMemoryBroadcast::UnlockReading() {
    if (!header || !initialised) return;
    header.readersInProgress().decrement();
}
