#include "SharedMemoryBroadcast.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "SharedMemoryLayout.h"
#include "SharedMemoryLog.h"

namespace {

using namespace SharedMemoryLayout;

void sleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The readers at work at once (each adds 1 to the readers in progress while it
// copies) stay far below this; a value within it of a mark or of the message
// id is that mark or that id with readers at work.
constexpr int32_t kSignSlack = 64;

bool near(int32_t value, int32_t target) {
    return std::llabs(static_cast<long long>(value) - static_cast<long long>(target)) <= kSignSlack;
}

bool isOurMark(int32_t value) {
    return near(value, kReaderLeftMark) || near(value, kReaderLeftAfterTakingMark) || near(value, kReaderOpenedMark);
}

// A sign that the readers changed, rather than readers at work: the message
// id an open wrote there, or a mark.
bool isSign(int32_t value, int32_t messageId) { return value > 1 && (near(value, messageId) || value > kSignSlack); }

}  // namespace

SharedMemoryBroadcast::SharedMemoryBroadcast() {
    plainIdentifiers = false;
    batchExchange = false;
}

SharedMemoryBroadcast::~SharedMemoryBroadcast() {
    StopObserverThread();
    if (initialised && mode == Mode::Reader) LeaveReaders();
}

bool SharedMemoryBroadcast::Create(const std::string& regionName, uint32_t size) {
    if (!SharedMemoryWin::Create(regionName, size)) return false;
    if (!readerTable.Attach(regionName)) {
        SHM_LOG(LOG_INFO, "No reader table; readers are known by the read count alone, stream: " << regionName);
    }
    lastWrite = {};
    return true;
}

bool SharedMemoryBroadcast::Open(const std::string& regionName, uint32_t size) {
    if (!SharedMemoryWin::Open(regionName, size)) return false;
    if (!readerTable.Attach(regionName)) {
        SHM_LOG(LOG_INFO, "No reader table; this reader only counts, stream: " << regionName);
    }
    JoinReaders();
    return true;
}

void SharedMemoryBroadcast::JoinReaders() {
    countedByOpen = true;
    if (!namedMutex.lock()) {
        // Counted all the same, as a reader that only counts, without the
        // sign that the open of such a reader writes under the mutex.
        SHM_LOG(LOG_ERROR, "Reader not registered, the named mutex is not free, stream: " << name);
        NewMessage(true);
        header.readCount().increment();
        return;
    }
    int32_t takenBack = 0;
    readerSlot = readerTable.Claim(header.messageId().load(), takenBack);
    // A reader adds at most 1 between two writes (its open or its take).
    if (takenBack > 0) header.readCount().decrement();
    if (readerSlot >= 0) {
        SignReadersChanged(kReaderOpenedMark);
    } else {
        // The sign of an open of a reader that only counts: the message id.
        header.readersInProgress().store(header.messageId().load());
    }
    NewMessage(true);
    header.readCount().increment();
    namedMutex.unlock();
    writeCondition.notify();
}

void SharedMemoryBroadcast::CountTake(int32_t messageId, bool taken) {
    if (readerSlot < 0) {
        if (taken) {
            header.readCount().increment();
            countedByOpen = false;
        }
        return;
    }
    if (namedMutex.lock()) {
        readerTable.RecordTake(readerSlot, messageId, taken);
        if (taken) {
            header.readCount().increment();
            countedByOpen = false;
        }
        namedMutex.unlock();
    } else {
        // The writer keeps the read count and the slots in step under the
        // mutex: without it, the take shows in the slot alone.
        SHM_LOG(LOG_DEBUG, "Take not counted, the named mutex is not free, stream: " << name);
        readerTable.RecordTake(readerSlot, messageId, false);
    }
    writeCondition.notify();
}

// Under the named mutex, which the writer holds from its look at the readers
// to the advance of the id.
void SharedMemoryBroadcast::LeaveReaders() {
    if (!header || !namedMutex.lock(kLeaveLockMs)) return;
    bool counted = false;
    if (readerSlot >= 0) {
        counted = readerTable.Release(readerSlot) > 0;
        readerSlot = -1;
    } else {
        counted = header.messageId().load() == lastSeenMessageId;
    }
    if (counted) header.readCount().decrement();
    // For writers that know their readers by the count alone.
    SignReadersChanged(counted && !countedByOpen ? kReaderLeftAfterTakingMark : kReaderLeftMark);
    namedMutex.unlock();
    writeCondition.notify();
}

void SharedMemoryBroadcast::SignReadersChanged(int32_t mark) {
    // Bounded: readers at work change the field at the same time.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int32_t now = header.readersInProgress().load();
        if (isSign(now, header.messageId().load()) && !isOurMark(now)) return;
        if (header.readersInProgress().compareExchange(mark, now) == now) return;
    }
}

bool SharedMemoryBroadcast::OtherReaderOpened(int32_t messageId) const {
    const int32_t sign = header.readersInProgress().load();
    if (!isSign(sign, messageId)) return false;
    // Without the table, the opens of our readers are those of readers that
    // only count too.
    return !readerTable || !isOurMark(sign) || near(sign, messageId);
}

bool SharedMemoryBroadcast::NewMessage(bool update) {
    if (!header || !initialised) return false;
    const int32_t messageId = header.messageId().load();
    if (messageId == lastSeenMessageId) return false;
    // A writer's reset: what the data area holds was taken, or is being
    // written now.
    if (takesEachOnce && messageId == 0) return false;
    if (update) lastSeenMessageId = messageId;
    return true;
}

SharedMemoryBroadcast::Readers SharedMemoryBroadcast::LookAtReaders() const {
    const int32_t readCount = header.readCount().load();
    if (lastWrite.ourReaders == 0 && lastWrite.otherCount <= 0 && readCount <= 0) return Readers::None;
    if (!lastWrite.made) return Readers::Taken;
    if (!readerTable.HaveTaken(lastWrite.ourReaders, lastWrite.messageId)) return Readers::OursPending;
    if (lastWrite.otherCount > 0) {
        if (lastWrite.otherOpened || OtherReaderOpened(lastWrite.messageId)) return Readers::OthersPending;
        if (readCount - readerTable.AddedSinceWrite() < lastWrite.otherCount) return Readers::OthersPending;
    }
    return Readers::Taken;
}

bool SharedMemoryBroadcast::WaitForReaders(uint32_t timeoutMs) {
    return writeCondition.timed_wait(namedMutex, timeoutMs);
}

SharedMemoryBroadcast::WaitEnd SharedMemoryBroadcast::WaitForLastWriteTaken(uint32_t timeoutMs, bool forClose) {
    const uint32_t start = CurrentTickCount();
    for (;;) {
        const Readers readers = LookAtReaders();
        const uint32_t now = CurrentTickCount();
        const uint32_t age = now - lastWrite.time;
        const bool stale = lastWrite.made && age > kStaleWriteMs;
        if (readers == Readers::Taken) return WaitEnd::Taken;
        // Nobody to write for; nobody to keep the region for.
        if (readers == Readers::None) {
            if (forClose) return WaitEnd::Taken;
        } else if (stale) {
            return WaitEnd::Taken;
        }
        const uint32_t elapsed = now - start;
        if (elapsed >= timeoutMs) return WaitEnd::TimedOut;
        // Readers that only count signal nothing: they are looked at every
        // millisecond. Ours signal each take and leave; that a process has
        // ended is looked at every kReaderLookMs.
        uint32_t wait = std::min(timeoutMs - elapsed, readers == Readers::OthersPending ? 1u : kReaderLookMs);
        if (readers != Readers::None && lastWrite.made) wait = std::min(wait, kStaleWriteMs + 1 - age);
        if (!WaitForReaders(wait)) return WaitEnd::MutexLost;
    }
}

bool SharedMemoryBroadcast::LockForWriting(uint32_t timeoutMs) {
    const uint32_t start = CurrentTickCount();
    while (!observers.Empty()) {
        if (!observers.Running()) return false;
        // A writing object with observers: wait while its observer thread
        // runs, but no longer than the time-out.
        if (CurrentTickCount() - start >= timeoutMs) return false;
        sleepOneMs();
    }
    if (!initialised || !header) return false;
    const uint32_t spent = CurrentTickCount() - start;
    const uint32_t left = spent < timeoutMs ? timeoutMs - spent : 0;
    if (!namedMutex.lock(left)) return false;
    switch (WaitForLastWriteTaken(left, false)) {
    case WaitEnd::Taken:
        header.writerCounter().increment();
        namedMutex.unlock();
        return true;
    case WaitEnd::TimedOut: namedMutex.unlock(); return false;
    case WaitEnd::MutexLost: return false;
    }
    return false;
}

void SharedMemoryBroadcast::CountReadersAtWrite() {
    // Signs are cleared at each write, so that one seen later is of an open
    // since. One there now is of an open around this write, whose share of
    // the count may fall on either side of it.
    const int32_t messageId = header.messageId().load();
    lastWrite.otherOpened = OtherReaderOpened(messageId);
    if (isSign(header.readersInProgress().load(), messageId)) header.readersInProgress().exchange(0);
    // Taken in one step, so that no count of a reader that only counts falls
    // between the look and the reset; those of the table's readers change
    // under the mutex.
    const int32_t readCount = header.readCount().exchange(0);
    const BroadcastReaderTable::Counted ours = readerTable.TakeAdditions();
    lastWrite.ourReaders = ours.slots;
    lastWrite.otherCount = readCount - ours.added;
    lastWrite.time = CurrentTickCount();
    lastWrite.made = true;
}

bool SharedMemoryBroadcast::Close() {
    if (initialised && header && mode == Mode::Writer && lastWrite.made && namedMutex.lock()) {
        // Readers do not signal a take when they only count; the wait is
        // that of the next write, up to the rest of the stale bound.
        if (WaitForLastWriteTaken(kStaleWriteMs + 1, true) != WaitEnd::MutexLost) namedMutex.unlock();
    }
    if (initialised && header && mode == Mode::Reader) {
        // The observer thread counts takes in the slot that leaving frees.
        if (!observers.OnOwnThread()) StopObserverThread();
        LeaveReaders();
    }
    readerTable.Detach();
    return SharedMemoryWin::Close();
}

bool SharedMemoryBroadcast::WriteData(const char* data, uint32_t& size) {
    if (!initialised || mode != Mode::Writer) {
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
    CountReadersAtWrite();
    AdvanceMessageIDLocked();
    lastWrite.messageId = header.messageId().load();
    namedMutex.unlock();
    header.writerCounter().decrement();
    readCondition.notify();
    return true;
}

std::string SharedMemoryBroadcast::ReadData(uint32_t& size, uint32_t /*timeoutMs*/) {
    std::string result;
    size = 0;
    if (!initialised || mode != Mode::Reader) {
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
            CountTake(messageId, false);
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
        CountTake(messageId, true);
        if (takesEachOnce) MoveIdPastResets(messageId);
        break;
    }
    size = static_cast<uint32_t>(result.size());
    return result;
}

void SharedMemoryBroadcast::TakeEachMessageOnce() {
    takesEachOnce = true;
    if (initialised && header && mode == Mode::Reader) MoveIdPastResets(header.messageId().load());
}

void SharedMemoryBroadcast::MoveIdPastResets(int32_t taken) {
    if (taken >= kEachOnceIdFloor || !header || !namedMutex.lock()) return;
    // Only when no writer advanced it since: a message written meanwhile is
    // still to be taken.
    if (header.messageId().load() == taken) {
        header.messageId().store(kEachOnceIdFloor);
        if (lastSeenMessageId == taken) lastSeenMessageId = kEachOnceIdFloor;
    }
    namedMutex.unlock();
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
