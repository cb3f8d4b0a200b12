#include "SharedMemoryBase.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "SharedMemoryLayout.h"
#include "SharedMemoryLog.h"
#include "src/contracts/SharedNames.h"
#include "veltro/os/Process.h"

namespace {

using namespace SharedMemoryLayout;

const char* const kLockedText =
    "Lock on named mutex has happened, someone has read the shared memory, so we can write, stream: ";
const char* const kLockTimedOutText = "Error: Locking named mutex timedout, stream: ";

// Identifiers at or above this value are restarted from 0 by the writer when
// the region is writable, long before the signed comparison of the two could
// wrap (2^30 chunks take some twenty minutes at a million chunks a second).
constexpr int32_t kIdentifierRestart = 0x40000000;

// A reader reserves at most this much ahead for a message; more grows with the
// chunks that actually arrive, never with what a header announces.
constexpr uint32_t kMaxReserve = 1024u * 1024u;

uint32_t loadLength(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);  // little-endian, as every participant
    return value;
}

}  // namespace

std::atomic<bool> SharedMemoryBase::batching{true};

SharedMemoryBase::SharedMemoryBase()
    : observers(this, name,
                {[this] {
                     uint32_t length = 0;
                     return ReadData(length, kObserverWaitMs);
                 },
                 [this] { return IsAttached(); },
                 [this](const std::function<void()>& clearRunning) { InterruptObserverThread(clearRunning); }}) {}

SharedMemoryBase::~SharedMemoryBase() {
    StopObserverThread();
    std::lock_guard exchange(exchangeMutex);
    initialised = false;
}

// ------------------------------------------------------------------ attaching

bool SharedMemoryBase::CheckRegionSize(const std::string& regionName, uint32_t size) {
    if (size == 0 || size > kMaxDataSize) {
        SHM_LOG(LOG_ERROR, "Invalid shared memory size: " << size << " (1 to " << kMaxDataSize
                                                          << " bytes), SM: " << regionName);
        return false;
    }
    return true;
}

bool SharedMemoryBase::Create(const std::string& regionName, uint32_t size) {
    return Attach(regionName, size, true);
}

bool SharedMemoryBase::Open(const std::string& regionName, uint32_t size) {
    return Attach(regionName, size, false);
}

bool SharedMemoryBase::Attach(const std::string& regionName, uint32_t size, bool asWriter) {
    // An attached object keeps its region: making the named objects of another
    // name first would leave it with a mutex that is not its region's.
    if (initialised) {
        SHM_LOG(LOG_DEBUG, "Shared Memory already initialized. SM: " << regionName);
        return false;
    }
    name = regionName;
    if (!CheckRegionSize(name, size)) return false;

    if (!namedMutex.create(veltro::names::regionMutexName(name))) {
        SHM_LOG(LOG_ERROR, "CreateMutex for shared memory start failed, stream: " << name);
        return false;
    }
    if (asWriter) {
        SHM_LOG(LOG_DEBUG, "CreateMutex for shared memory start succeed, stream: " << name);
    } else {
        SHM_LOG(LOG_DEBUG, "CreateMutex for shared memory start Suceded, stream: " << name);
    }
    namedMutex.unlock();

    if (!readCondition.create(veltro::names::regionReadConditionName(name))) {
        SHM_LOG(LOG_ERROR, "Create condition for reading shared memory start failed, stream: " << name);
        return false;
    }
    SHM_LOG(LOG_DEBUG, "Create condition for reading shared memory start succeed, stream: " << name);
    if (!writeCondition.create(veltro::names::regionWriteConditionName(name))) {
        SHM_LOG(LOG_ERROR, "Create condition for writing to  shared memory start failed, stream: " << name);
        return false;
    }
    SHM_LOG(LOG_DEBUG, "Create condition for writing shared memory start succeed, stream: " << name);
    writeCondition.notify();

    if (!CreateOrOpen(name, size, true)) return false;

    {
        std::lock_guard exchange(exchangeMutex);
        AttachHeader();
        mode = asWriter ? Mode::Writer : Mode::Reader;
        if (!asWriter && Batches()) {
            // The mark before the id: a writer that sees the id sees its mark.
            offeredProcess = veltro::os::currentProcessId();
            header.batchReaderStartMark().store(static_cast<int32_t>(veltro::os::processStartMark(offeredProcess)));
            header.batchReaderProcess().store(static_cast<int32_t>(offeredProcess));
            offeredBatches = true;
        }
    }
    if (asWriter) ResetSynchronizationID();
    // A reader of a one-to-one region leaves a waiting chunk where it is: a
    // writer may have written before its reader attached, and that message is
    // read like any other (a chunk from the middle of a message is dropped by
    // the read as the rest of a broken message). A broadcast reader signs its
    // open itself, together with its count.
    return true;
}

void SharedMemoryBase::WithdrawBatchOffer() {
    if (!offeredBatches || !header) return;
    offeredBatches = false;
    // Only its own: another reader of this process may have made a new offer
    // since (it then goes unbatched, which is always safe).
    const auto process = static_cast<int32_t>(offeredProcess);
    if (header.batchReaderProcess().compareExchange(0, process) == process) header.batchReaderStartMark().store(0);
}

void SharedMemoryBase::DetachHeader() {
    WithdrawBatchOffer();
    takenBatch = TakenBatch();
    mode = Mode::Detached;
    header = RegionHeader();
}

bool SharedMemoryBase::Close() { return true; }

std::string SharedMemoryBase::GetName() { return name; }

// ---------------------------------------------------------------- identifiers

bool SharedMemoryBase::SetNewMessageID(uint32_t lockWaitMs) {
    if (!header) return false;
    if (!namedMutex.lock(lockWaitMs)) {
        if (lockWaitMs == 0) regionLockHeld = true;
        SHM_LOG(LOG_TRACE, kLockTimedOutText << name);
        return false;
    }
    SHM_LOG(LOG_TRACE, kLockedText << name);
    AdvanceMessageIDLocked();
    namedMutex.unlock();
    readCondition.notify();
    return true;
}

void SharedMemoryBase::AdvanceMessageIDLocked() {
    int32_t messageId = header.messageId().load();
    if (plainIdentifiers && messageId >= kIdentifierRestart && messageId == header.readId().load()) {
        // Nothing is waiting: restart both identifiers from 0, as a writer's
        // Create does, before the signed comparison could wrap and leave the
        // region neither readable nor writable.
        header.messageId().store(0);
        header.readId().store(0);
        messageId = 0;
    }
    // Unsigned arithmetic: the broadcast identifier simply wraps.
    header.messageId().store(static_cast<int32_t>(static_cast<uint32_t>(messageId) + 1u));
}

bool SharedMemoryBase::SetReadMessageID() {
    if (!header) return false;
    if (!namedMutex.lock()) {
        SHM_LOG(LOG_TRACE, kLockTimedOutText << name);
        return false;
    }
    SHM_LOG(LOG_TRACE, kLockedText << name);
    header.readId().store(header.messageId().load());
    namedMutex.unlock();
    writeCondition.notify();
    return true;
}

void SharedMemoryBase::ResetSynchronizationID() {
    regionLockHeld = false;
    if (!header) return;
    if (!namedMutex.lock(kAttachLockWaitMs)) {
        // Whoever holds it has the region in hand anyway; the writer goes on
        // with the identifiers as they are.
        SHM_LOG(LOG_TRACE, kLockTimedOutText << name);
        regionLockHeld = true;
        return;
    }
    SHM_LOG(LOG_TRACE, kLockedText << name);
    // The broadcast message id goes on from where the region's last writer
    // left it: its readers keep the last id they saw, and a restarted writer
    // that began again from 0 would reach that id once and have its message
    // taken for one already seen. The region is new (all zeros) or zeroed by
    // Close when no earlier writer left an id.
    if (plainIdentifiers) {
        // The message id first: a reader that looks at the read id first
        // never pairs a reset read id with an old message id.
        header.messageId().store(0);
        header.readId().store(0);
    } else {
        // The broadcast region has one writer, this one: a writer counter
        // left raised by a writer that died would keep readers from every
        // message.
        header.writerCounter().store(0);
        header.readersInProgress().store(0);
    }
    namedMutex.unlock();
}

bool SharedMemoryBase::NewMessage(bool /*update*/) {
    if (!header || !initialised) return false;
    // A look needs no lock: the identifiers are changed only under the named
    // mutex, each with one store, and they are read in the order that makes a
    // reset between the two reads harmless (see IdentifiersSatisfy).
    return IdentifiersSatisfy(Wanted::ChunkWaiting);
}

bool SharedMemoryBase::IdentifiersSatisfy(Wanted wanted) const {
    // The read id first: a writer's Create resets the message id before the
    // read id, so a reset seen here is seen in the message id too.
    int32_t readId = header.readId().load();
    int32_t messageId = header.messageId().load();
    return wanted == Wanted::ChunkWaiting ? messageId > readId : messageId == readId;
}

bool SharedMemoryBase::WaitForIdentifiers(Wanted wanted, uint32_t timeoutMs) {
    if (!header || !initialised) return false;
    if (IdentifiersSatisfy(wanted)) return true;

    // A writer whose write was cancelled waits no more.
    const auto stopped = [&] { return StopRequested() || (wanted == Wanted::Writable && writeCancelled.load()); };
    // A bounded watch first: the other side may answer within microseconds.
    if (spin.Watch(timeoutMs, [&] { return IdentifiersSatisfy(wanted); }, stopped)) {
        return true;
    }

    if (!namedMutex.lock()) {
        SHM_LOG(LOG_ERROR, kLockTimedOutText << name);
        return false;
    }
    SHM_LOG(LOG_TRACE, kLockedText << name);
    ZEDUzirevizuVovuvi::NamedCondition& condition =
        wanted == Wanted::ChunkWaiting ? readCondition : writeCondition;
    // The identifiers are compared before every wait, with the named mutex
    // held: a notification sent before this look shows in the identifiers, and
    // one sent after it wakes the wait. So a notification that comes before the
    // wait is never lost, and the time-out only bounds a wait for what has not
    // happened yet.
    spin.SleepStarted();
    const uint32_t start = CurrentTickCount();
    bool satisfied = false;
    for (;;) {
        satisfied = IdentifiersSatisfy(wanted);
        if (satisfied || stopped()) break;
        const uint32_t elapsed = CurrentTickCount() - start;
        if (elapsed >= timeoutMs) break;
        if (!condition.timed_wait(namedMutex, timeoutMs - elapsed)) {
            // The mutex could not be taken back; it is not held.
            SHM_LOG(LOG_ERROR, kLockTimedOutText << name);
            return false;
        }
    }
    namedMutex.unlock();
    spin.SleepEnded(satisfied);
    return satisfied;
}

bool SharedMemoryBase::WaitForData(uint32_t timeoutMs) {
    std::lock_guard exchange(exchangeMutex);
    return WaitForIdentifiers(Wanted::ChunkWaiting, timeoutMs);
}

bool SharedMemoryBase::WaitWritable(uint32_t timeoutMs) {
    std::lock_guard exchange(exchangeMutex);
    return WaitForIdentifiers(Wanted::Writable, timeoutMs);
}

// ------------------------------------------------------------------- writing

bool SharedMemoryBase::WriteData(const char* data, uint32_t& size) {
    if (!initialised || mode != Mode::Writer) {
        SHM_LOG(LOG_DEBUG, "Illegal operation!");
        return false;
    }
    if (data == nullptr) {
        SHM_LOG(LOG_DEBUG, "Null data pointer!");
        return false;
    }
    // Readers drop longer messages; refuse them here, before any chunk goes in.
    if (size > kMaxMessageSize) {
        SHM_LOG(LOG_DEBUG, "Message too long!");
        return false;
    }
    if (writeCancelled.load()) return false;
    batch.joined = false;
    if (FitsBatch(size) && BatchReaderPresent()) return JoinWaitingBatch(data, size) || StartBatch(data, size);
    batch.openId = 0;
    const uint32_t total = size;
    const uint32_t chunks = total / dataSize + (total % dataSize != 0 ? 1u : 0u);
    for (uint32_t number = 1; number <= chunks; ++number) {
        if (!WaitWritable(kWritableWaitMs)) {
            SHM_LOG(LOG_INFO, "Memory is not writable!");
            return false;
        }
        const uint32_t offset = dataSize * (number - 1);
        const uint32_t chunkLength = std::min(dataSize, total - offset);
        PutChunk({chunks, number, total, chunkLength}, data + offset);
        // A chunk that cannot be announced would be overwritten by the next
        // one; the message has failed.
        if (!SetNewMessageID()) {
            SHM_LOG(LOG_INFO, "Memory is not writable!");
            return false;
        }
    }
    return true;
}

bool SharedMemoryBase::WriteDataWithoutWaiting(const char* data, uint32_t size) {
    regionLockHeld = false;
    if (!initialised || mode != Mode::Writer || !header || data == nullptr || size == 0 || size > kMaxMessageSize) {
        return false;
    }
    batch.joined = false;
    // Only this writer fills the region, and only its reader empties it: a
    // region found writable stays so until this write. The announcement only
    // tries the named mutex, which any client of the region may hold: what a
    // held one keeps out was not announced, and the next write puts it (or
    // another message) in its place.
    if (FitsBatch(size) && BatchReaderPresent()) {
        return JoinWaitingBatch(data, size) || (IdentifiersSatisfy(Wanted::Writable) && StartBatch(data, size, false));
    }
    if (size > dataSize || !IdentifiersSatisfy(Wanted::Writable)) return false;
    batch.openId = 0;
    PutChunk({1, 1, size, size}, data);
    return SetNewMessageID(0);
}

void SharedMemoryBase::SetWriteCancelled(bool cancelled) {
    writeCancelled.store(cancelled);
    // Without the named mutex, which a client may hold for its whole bound:
    // a writer that looked at the flag just before it was set and has not
    // yet begun its wait misses this and waits out that wait's bound.
    if (cancelled) writeCondition.notify();
}

void SharedMemoryBase::ClearDataAreaBeyond(uint32_t used) {
    // The data area holds what was written followed by zeros. Every write
    // leaves it so, so only the bytes that earlier writes used beyond this one
    // need clearing (the first write clears the whole area).
    if (!dataAreaClean) {
        std::memset(header.data(), 0, dataSize);
        dataAreaClean = true;
    } else if (dataAreaUsed > used) {
        std::memset(header.data() + used, 0, dataAreaUsed - used);
    }
    dataAreaUsed = used;
}

void SharedMemoryBase::PutChunk(const ChunkHeader& chunk, const char* bytes) {
    ClearDataAreaBeyond(chunk.length);
    header.setChunk(chunk);
    std::memcpy(header.data(), bytes, chunk.length);
}

void SharedMemoryBase::PutRecord(uint32_t offset, const char* bytes, uint32_t size) {
    std::memcpy(header.data() + offset, &size, kBatchRecordHeaderSize);  // little-endian, as every participant
    std::memcpy(header.data() + offset + kBatchRecordHeaderSize, bytes, size);
    dataAreaUsed = std::max(dataAreaUsed, offset + kBatchRecordHeaderSize + size);
}

bool SharedMemoryBase::BatchReaderPresent() {
    if (!Batches()) return false;
    // The id before the mark: a reader makes its offer the other way round.
    const auto process = static_cast<uint32_t>(header.batchReaderProcess().load());
    if (process == 0) return false;
    const auto mark = static_cast<uint32_t>(header.batchReaderStartMark().load());
    const uint32_t now = CurrentTickCount();
    if (process == batch.checkedProcess && mark == batch.checkedMark && now - batch.checkedAtTick < kBatchReaderRecheckMs) {
        return batch.offerHeld;
    }
    // A reader that died leaves its offer behind: only a running process of
    // that start stands by it.
    batch.checkedProcess = process;
    batch.checkedMark = mark;
    batch.checkedAtTick = now;
    batch.offerHeld = mark != 0 && veltro::os::processStartMark(process) == mark;
    return batch.offerHeld;
}

bool SharedMemoryBase::JoinWaitingBatch(const char* data, uint32_t size) {
    if (batch.openId == 0) return false;
    // Still waiting: the reader has neither taken nor acknowledged it (the
    // swap below tells for certain).
    if (header.messageId().load() != batch.openId || header.readId().load() == batch.openId) {
        batch.openId = 0;
        return false;
    }
    const uint32_t offset = kBatchRecordsOffset + batch.fill;
    if (offset + kBatchRecordHeaderSize + size > dataSize) {
        batch.openId = 0;
        return false;
    }
    // Beyond the fill the reader reads nothing: the record is written first,
    // then counted in.
    PutRecord(offset, data, size);
    const auto before = static_cast<int32_t>(batch.fill);
    const auto after = static_cast<int32_t>(batch.fill + kBatchRecordHeaderSize + size);
    if (header.batchFill().compareExchange(after, before) != before) {
        batch.openId = 0;  // taken meanwhile
        return false;
    }
    batch.fill = static_cast<uint32_t>(after);
    batch.joined = true;
    return true;
}

bool SharedMemoryBase::StartBatch(const char* data, uint32_t size, bool waiting) {
    batch.openId = 0;
    if (waiting && !WaitWritable(kWritableWaitMs)) {
        SHM_LOG(LOG_INFO, "Memory is not writable!");
        return false;
    }
    const uint32_t fill = kBatchRecordHeaderSize + size;
    ClearDataAreaBeyond(kBatchRecordsOffset + fill);
    header.setChunk({1, kBatchChunkNumber, 0, 0});
    PutRecord(kBatchRecordsOffset, data, size);
    header.batchFill().store(static_cast<int32_t>(fill));
    if (!SetNewMessageID(waiting ? ZEDUzirevizuVovuvi::NamedMutex::kLockTimeoutMs : 0)) {
        if (waiting) SHM_LOG(LOG_INFO, "Memory is not writable!");
        return false;
    }
    // Only this writer moves the message id.
    batch.openId = header.messageId().load();
    batch.fill = fill;
    return true;
}

// ------------------------------------------------------------------- reading

bool SharedMemoryBase::ReadData(std::string& buffer, uint32_t& length) {
    length = 0;
    buffer.clear();
    if (!initialised || mode != Mode::Reader) {
        SHM_LOG(LOG_DEBUG, "Illegal operation!");
        return false;
    }
    std::lock_guard exchange(exchangeMutex);
    if (StopRequested()) return false;
    if (HandOutBatched(buffer, length)) return true;

    Assembly& a = assembly;
    int32_t chunkId = 0;
    // Acknowledges the chunk just taken; one that cannot be is remembered, so
    // that the next look acknowledges it instead of taking it again.
    auto acknowledge = [&] {
        if (SetReadMessageID()) return true;
        unacknowledgedId = chunkId;
        return false;
    };
    // Drops what is under assembly and consumes the chunk in the data area,
    // so that the writer can go on.
    auto dismiss = [&](const char* why) {
        SHM_LOG(LOG_DEBUG, why);
        if (a.active) AbandonAssembly();
        acknowledge();
        return false;
    };
    for (;;) {
        if (StopRequested() || !header) return false;
        if (!SettleUnacknowledged()) return false;
        if (!NewMessage(false)) {
            if (!a.active) return false;
            // The next chunk of the message. A writer may be descheduled or
            // slowed by its own reader for any time between two chunks: the
            // message waits for it across reads, and this read ends after one
            // bounded wait so that its caller can look whether to stop.
            if (!WaitForIdentifiers(Wanted::ChunkWaiting, kNextChunkWaitMs)) return false;
            continue;
        }

        chunkId = header.messageId().load();
        // The chunk header is written by another process: read each field once
        // and check it before it is used.
        const auto [chunkCount, chunkNumber, chunkTotal, chunkLength] = header.chunk();
        if (chunkNumber == kBatchChunkNumber && chunkCount == 1 && offeredBatches) {
            if (a.active) {
                SHM_LOG(LOG_DEBUG, "Previous message is broken!");
                AbandonAssembly();
            }
            if (!TakeBatch(chunkId)) {
                brokenMessages.fetch_add(1, std::memory_order_relaxed);
                return dismiss("Invalid batch. Dismiss batch.");
            }
            // Its messages are handed out all the same, once: an
            // acknowledgement that failed is made on the next look. One held
            // in place is acknowledged after its last message.
            if (!takenBatch.inPlace && !acknowledge()) SHM_LOG(LOG_DEBUG, "Chunk not acknowledged, stream: " << name);
            return HandOutBatched(buffer, length);
        }
        // Never copy more than the data area holds.
        if (chunkLength > dataSize) return dismiss("Invalid message length. Dismiss message.");
        if (chunkNumber == 0 || chunkNumber > chunkCount) return dismiss("Invalid chunk header. Dismiss message.");
        if (chunkNumber == 1) {
            if (a.active) {
                SHM_LOG(LOG_DEBUG, "Previous message is broken!");
                AbandonAssembly();
            }
            // The announced total bounds the message, never the allocation.
            if (chunkTotal > kMaxMessageSize) return dismiss("Message too long. Dismiss message.");
            a.active = true;
            a.count = chunkCount;
            a.total = chunkTotal;
            a.expectedNumber = 1;
            a.message.clear();
            try {
                a.message.reserve(std::min(a.total, kMaxReserve));
            } catch (const std::bad_alloc&) {
                return dismiss("Previous message is broken!");
            }
        } else if (!a.active) {
            return dismiss("Receiving broken message");
        } else if (chunkNumber != a.expectedNumber || chunkCount != a.count) {
            return dismiss("Invalid chunk header. Dismiss message.");
        } else if (chunkTotal != a.total) {
            // A total that changes between chunks would let the message grow
            // past what was checked.
            return dismiss("Invalid message length. Dismiss message.");
        }
        const uint32_t received = static_cast<uint32_t>(a.message.size());
        if (chunkLength > a.total - received || (chunkNumber == a.count && received + chunkLength != a.total)) {
            return dismiss("Invalid message length. Dismiss message.");
        }
        try {
            a.message.append(reinterpret_cast<const char*>(header.data()), chunkLength);
        } catch (const std::bad_alloc&) {
            return dismiss("Previous message is broken!");
        }
        if (!acknowledge()) {
            SHM_LOG(LOG_DEBUG, "Chunk not acknowledged, stream: " << name);
            // A whole message is delivered all the same, once: its last chunk
            // is only acknowledged on the next look. A message in the middle
            // waits: the chunk is acknowledged on the next look, and then its
            // writer goes on.
            if (chunkNumber != a.count) return false;
        }
        if (chunkNumber == a.count) break;
        ++a.expectedNumber;
    }
    length = static_cast<uint32_t>(a.message.size());
    buffer = std::move(a.message);
    a = Assembly();
    return true;
}

bool SharedMemoryBase::TakeBatch(int32_t id) {
    // From here on the writer adds nothing: what the fill counted is all.
    const int32_t fill = header.batchFill().exchange(kBatchTaken);
    // Written by another process: checked against the data area before a
    // byte of it is read, and whole before any message is handed out.
    if (fill <= 0 || static_cast<uint32_t>(fill) > dataSize - kBatchRecordsOffset) return false;
    const uint8_t* const records = header.data() + kBatchRecordsOffset;
    const auto size = static_cast<uint32_t>(fill);
    for (uint32_t at = 0; at != size;) {
        if (size - at < kBatchRecordHeaderSize) return false;
        const uint32_t length = loadLength(records + at);
        at += kBatchRecordHeaderSize;
        if (length == 0 || length > size - at) return false;
        at += length;
    }
    takenBatch.active = true;
    takenBatch.id = id;
    takenBatch.fill = size;
    takenBatch.next = 0;
    takenBatch.inPlace = size > kBatchCopyMax;
    if (takenBatch.inPlace) return true;
    try {
        takenBatch.copy.assign(reinterpret_cast<const char*>(records), size);
    } catch (const std::bad_alloc&) {
        takenBatch.inPlace = true;  // handed out from where it lies instead
    }
    return true;
}

bool SharedMemoryBase::HandOutBatched(std::string& buffer, uint32_t& length) {
    if (!takenBatch.active) return false;
    // A batch in place stays ours until it is acknowledged; a writer that
    // moved on meanwhile (a new one's Create) broke it.
    const auto inPlaceHeld = [&] {
        return header && header.messageId().load() == takenBatch.id && header.readId().load() != takenBatch.id;
    };
    if (takenBatch.inPlace && !inPlaceHeld()) {
        DismissTakenBatch();
        return false;
    }
    const uint8_t* const records =
        takenBatch.inPlace ? header.data() + kBatchRecordsOffset : reinterpret_cast<const uint8_t*>(takenBatch.copy.data());
    // Read again, as the writer may have broken the protocol since the check.
    const uint32_t left = takenBatch.fill - takenBatch.next;
    const uint32_t size = left < kBatchRecordHeaderSize ? 0 : loadLength(records + takenBatch.next);
    if (size == 0 || size > left - kBatchRecordHeaderSize) {
        DismissTakenBatch();
        return false;
    }
    try {
        buffer.assign(reinterpret_cast<const char*>(records + takenBatch.next + kBatchRecordHeaderSize), size);
    } catch (const std::bad_alloc&) {
        DismissTakenBatch();
        return false;
    }
    if (takenBatch.inPlace && !inPlaceHeld()) {
        buffer.clear();
        DismissTakenBatch();
        return false;
    }
    takenBatch.next += kBatchRecordHeaderSize + size;
    length = size;
    if (takenBatch.next == takenBatch.fill) {
        takenBatch.active = false;
        if (takenBatch.inPlace && !SetReadMessageID()) {
            SHM_LOG(LOG_DEBUG, "Chunk not acknowledged, stream: " << name);
            unacknowledgedId = takenBatch.id;
        }
        takenBatch.copy.clear();  // its capacity, at most kBatchCopyMax, stays for the next
    }
    return true;
}

void SharedMemoryBase::DismissTakenBatch() {
    SHM_LOG(LOG_DEBUG, "Invalid batch. Dismiss batch.");
    brokenMessages.fetch_add(1, std::memory_order_relaxed);
    const bool inPlace = takenBatch.inPlace;
    const int32_t id = takenBatch.id;
    takenBatch.active = false;
    takenBatch.copy.clear();
    if (inPlace && header && header.messageId().load() == id && header.readId().load() != id &&
        !SetReadMessageID()) {
        unacknowledgedId = id;
    }
}

bool SharedMemoryBase::HoldsBatched() {
    std::lock_guard exchange(exchangeMutex);
    return takenBatch.active;
}

void SharedMemoryBase::AbandonAssembly() {
    assembly = Assembly();
    brokenMessages.fetch_add(1, std::memory_order_relaxed);
}

bool SharedMemoryBase::SettleUnacknowledged() {
    if (unacknowledgedId == 0) return true;
    const int32_t readId = header.readId().load();
    const int32_t messageId = header.messageId().load();
    if (messageId == unacknowledgedId && readId != messageId && !SetReadMessageID()) return false;
    // Acknowledged now, or the region has moved on (a writer's Create reset it).
    unacknowledgedId = 0;
    return true;
}

bool SharedMemoryBase::WaitTaken(uint32_t timeoutMs) {
    if (!plainIdentifiers) return true;
    return WaitWritable(timeoutMs);
}

std::string SharedMemoryBase::ReadData(uint32_t& size, uint32_t timeoutMs) {
    std::string text;
    size = 0;
    if ((HoldsBatched() || WaitForData(timeoutMs)) && initialised) {
        uint32_t length = 0;
        if (ReadData(text, length)) size = length;
    }
    return text;
}

// ----------------------------------------------------------------- observers

void SharedMemoryBase::subscribeObserver(SharedMemoryObserverI* observer) { observers.Subscribe(observer); }

void SharedMemoryBase::unsubscribeObserver(SharedMemoryObserverI* observer) { observers.Unsubscribe(observer); }

void SharedMemoryBase::unsubscribeAllObservers() { observers.UnsubscribeAll(); }

void SharedMemoryBase::InterruptObserverThread(const std::function<void()>& clearRunning) {
    // The thread looks at the flag with the named mutex held before each
    // wait, so it either sees the flag cleared or is already waiting when the
    // notification below comes. Without the mutex (held elsewhere for too
    // long) the thread still stops at the end of its bounded wait.
    const bool locked = header && namedMutex.lock();
    clearRunning();
    if (locked) namedMutex.unlock();
    // Only the read condition: the observer thread waits on nothing else, and
    // a writer that takes any wake-up on the write condition for the reader's
    // answer (a client of another implementation may) would give up its chunk.
    readCondition.notify();
}
