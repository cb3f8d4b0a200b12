// The exchange protocol on a mapped region: one writing and one reading
// process pass messages through the data area, in chunks when a message is
// longer than the area, and wait for each other through a named mutex, two
// named conditions and the two message identifiers of the region header.
// Arrived messages are handed to subscribed observers on a thread of the
// object's own.
//
// The named mutex and the two conditions of a region are named after it
// (SharedNames.h): the read condition is signalled when a chunk has been
// written, the write condition when a chunk has been read.
//
// Rules for owners: attach once (Create or Open), subscribe observers after
// attaching, remove them before Close, and call Close and the exchange
// operations from one owner at a time. Observers must not subscribe or
// unsubscribe observers of the same object from inside onNewMessageReceived
// (such a call is refused and logged), and the last reference to the object
// must not be dropped there either: a thread is never joined from itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "AdaptiveSpin.h"
#include "RegionHeader.h"
#include "RegionObservers.h"
#include "SharedMemoryI.h"
#include "ZEDUzirevizuVovuvi/NamedCondition.h"
#include "ZEDUzirevizuVovuvi/NamedMutex.h"

class SharedMemoryBase : public SharedMemoryI {
public:
    SharedMemoryBase();
    ~SharedMemoryBase() override;
    SharedMemoryBase(const SharedMemoryBase&) = delete;
    SharedMemoryBase& operator=(const SharedMemoryBase&) = delete;

    bool Create(const std::string& name, uint32_t size) override;
    bool Open(const std::string& name, uint32_t size) override;
    // Nothing to release here; the platform class detaches from the region.
    bool Close() override;
    std::string GetName() override;
    // Into a plain region whose reader offers to take batches, a message that
    // fits in the data area whole joins the batch that waits there for the
    // reader, or starts one once the reader has emptied the region; every
    // other message goes in chunks, as always.
    bool WriteData(const char* data, uint32_t& size) override;
    bool LastWriteJoinedWaiting() const override { return batch.joined; }
    bool WriteDataWithoutWaiting(const char* data, uint32_t size) override;
    bool RegionLockWasHeld() const override { return regionLockHeld; }
    void SetWriteCancelled(bool cancelled) override;
    // A batch's messages come out one at a time, in order, the later ones
    // without waiting.
    std::string ReadData(uint32_t& size, uint32_t timeoutMs) override;
    void subscribeObserver(SharedMemoryObserverI* observer) override;
    void unsubscribeObserver(SharedMemoryObserverI* observer) override;
    void unsubscribeAllObservers() override;
    bool WaitTaken(uint32_t timeoutMs) override;
    uint64_t BrokenMessages() const override { return brokenMessages.load(); }

    // Time-outs of the exchange, in milliseconds.
    static constexpr uint32_t kObserverWaitMs = 200;   // one pass of the observer thread
    static constexpr uint32_t kWritableWaitMs = 2000;  // a writer waiting for its reader, per chunk
    // A writer's Create restarting the identifiers: the named mutex may be
    // held by any client of the region (perhaps a stalled one), and the
    // creator may serve more than this region.
    static constexpr uint32_t kAttachLockWaitMs = 50;
    // One wait of a reader for the next chunk of a message. The message under
    // assembly is kept across waits until its next chunk arrives, a new
    // message starts (chunk 1) or reading stops; only then is it given up.
    static constexpr uint32_t kNextChunkWaitMs = 200;

    // The longest time a waiter watches the identifiers before it sleeps on a
    // named condition (see AdaptiveSpin).
    static constexpr std::chrono::microseconds kDefaultSpinBeforeSleep = AdaptiveSpin::kDefaultBudget;
    // Sets it for the whole process (below a microsecond: sleep at once). For
    // measurements only.
    static void SetSpinBeforeSleep(std::chrono::nanoseconds spin) { AdaptiveSpin::SetBudget(spin); }

    // How long a writer trusts a reader's offer to take batches before it
    // looks again whether the offering process still runs.
    static constexpr uint32_t kBatchReaderRecheckMs = 50;
    // The most bytes of records a reader copies out of a batch (see
    // TakenBatch).
    static constexpr uint32_t kBatchCopyMax = 256u * 1024u;
    // Whether readers attached from now on offer to take batches and writers
    // write them (on by default), for the whole process. For measurements and
    // for tests that play a reader of another make.
    static void SetBatching(bool on) { batching.store(on); }

protected:
    // Assembles one whole message into `buffer`; true when there is one.
    virtual bool ReadData(std::string& buffer, uint32_t& length);
    // The platform's clock (32-bit milliseconds, wrapping; subtract as
    // unsigned).
    virtual uint32_t CurrentTickCount() = 0;
    // Maps the region of `name` with a data area of `size` bytes and sets the
    // view address, the sizes and the initialised mark.
    virtual bool CreateOrOpen(const std::string& name, uint32_t size, bool create) = 0;
    // True when a chunk is waiting for the reader.
    virtual bool NewMessage(bool update);

    bool WaitForData(uint32_t timeoutMs);
    bool WaitWritable(uint32_t timeoutMs);
    // False when the chunk could not be announced (the named mutex was not
    // had within `lockWaitMs`).
    bool SetNewMessageID(uint32_t lockWaitMs = ZEDUzirevizuVovuvi::NamedMutex::kLockTimeoutMs);
    // The same with the named mutex already held by the caller; notifies
    // nobody.
    void AdvanceMessageIDLocked();
    // False when the chunk could not be acknowledged (the named mutex timed
    // out): it then still counts as waiting.
    bool SetReadMessageID();
    void ResetSynchronizationID();

    // Points the header view at the mapped view.
    void AttachHeader() { header = RegionHeader(viewAddress); }
    // Forgets the header view and the mode; called with the exchange lock
    // held, before the view goes away.
    void DetachHeader();
    bool IsAttached() const { return initialised.load() && mode.load() != Mode::Detached; }

    // True on this object's observer thread once it has been asked to stop:
    // its waits end early.
    bool StopRequested() const { return observers.StopRequested(); }
    // Stops the observer thread and waits for it. The destructor of the most
    // derived class calls it first, so that the thread never runs while a part
    // of the object is already gone.
    void StopObserverThread() { observers.Stop(); }

    // Refuses a data area size of 0 or above the largest allowed, so that the
    // region size never wraps; logs why.
    bool CheckRegionSize(const std::string& name, uint32_t size);

    // False in the broadcast variant, whose offset 12 is not a read id.
    bool plainIdentifiers = true;
    // False in the broadcast and multi-writer variants, whose offsets 0 and 4
    // are theirs: no batches there.
    bool batchExchange = true;
    // A reader takes its offer of batches back, if it made one; called with
    // the exchange lock held while the view is still mapped.
    void WithdrawBatchOffer();

    // How the object is attached to its region; kept 32 bits wide, with the
    // values 0, 1 and 2.
    enum class Mode : int32_t {
        Detached = 0,
        Writer = 1,  // attached by Create
        Reader = 2,  // attached by Open
    };
    std::atomic<Mode> mode{Mode::Detached};
    std::atomic<bool> initialised{false};
    uint8_t* viewAddress = nullptr;
    uint32_t totalSize = 0;
    uint32_t dataSize = 0;
    // Empty while detached.
    RegionHeader header;
    ZEDUzirevizuVovuvi::NamedCondition readCondition;
    ZEDUzirevizuVovuvi::NamedCondition writeCondition;
    ZEDUzirevizuVovuvi::NamedMutex namedMutex;
    std::mutex exchangeMutex;
    std::string name;
    RegionObservers observers;

private:
    bool Attach(const std::string& regionName, uint32_t size, bool asWriter);
    // Waits, with the exchange lock held, until the identifiers satisfy
    // `wanted`, for at most `timeoutMs`.
    enum class Wanted { ChunkWaiting, Writable };
    bool WaitForIdentifiers(Wanted wanted, uint32_t timeoutMs);
    bool IdentifiersSatisfy(Wanted wanted) const;
    // Clears the observer thread's running flag through `clearRunning` and
    // wakes the thread.
    void InterruptObserverThread(const std::function<void()>& clearRunning);

    // Writes the chunk header and the chunk's bytes into the data area, the
    // rest of which holds zeros.
    void PutChunk(const ChunkHeader& chunk, const char* bytes);
    // Clears what earlier writes left in the data area beyond its first
    // `used` bytes, which the caller fills.
    void ClearDataAreaBeyond(uint32_t used);
    // Writes a record (a message's length and bytes) at `offset` of the data
    // area.
    void PutRecord(uint32_t offset, const char* bytes, uint32_t size);

    // The writer's side of batches. Guarded by the owner's calling one
    // exchange operation at a time.
    struct BatchWriter {
        int32_t openId = 0;    // the message id of the batch it may add to, 0 when none
        uint32_t fill = 0;     // the bytes of that batch's records
        bool joined = false;   // the last write added to a waiting batch
        // The reader's offer as last checked, and whether it held then.
        uint32_t checkedProcess = 0;
        uint32_t checkedMark = 0;
        uint32_t checkedAtTick = 0;
        bool offerHeld = false;
    };
    BatchWriter batch;
    // SetWriteCancelled's flag.
    std::atomic<bool> writeCancelled{false};
    // Whether this region carries batches at all: its variant's words allow
    // them, batching is on, and the data area holds at least one record.
    bool Batches() const {
        return batchExchange && batching.load() && dataSize >= SharedMemoryLayout::kBatchMinDataSize;
    }
    // Whether a message of `size` bytes fits in a batch of this region.
    bool FitsBatch(uint32_t size) const {
        constexpr uint32_t spare = SharedMemoryLayout::kBatchRecordsOffset + SharedMemoryLayout::kBatchRecordHeaderSize;
        return size > 0 && size <= dataSize - std::min(dataSize, spare);
    }
    // True when the reader's offer to take batches stands and its process
    // runs (looked at again after kBatchReaderRecheckMs).
    bool BatchReaderPresent();
    // Adds the message to the batch that waits for the reader; false when
    // there is none, it has no room, or the reader took it meanwhile.
    bool JoinWaitingBatch(const char* data, uint32_t size);
    // Starts a batch with the message once the region is writable; without
    // `waiting`, only in a region writable now and when the named mutex is
    // free at once.
    bool StartBatch(const char* data, uint32_t size, bool waiting = true);
    // The last WriteDataWithoutWaiting found the named mutex held.
    bool regionLockHeld = false;

    // The reader's side: whether it offered to take batches, and the batch
    // it took whose messages have not all been handed out. Guarded by
    // exchangeMutex.
    bool offeredBatches = false;
    uint32_t offeredProcess = 0;
    // A batch is held as its records, never as a message apiece: copied out
    // when they take at most kBatchCopyMax bytes (the exchange is then
    // acknowledged at once, and the writer fills the next batch while these
    // are handed out), else where they lie in the data area, acknowledged
    // once the last of them has been handed out (the writer waits meanwhile,
    // as for a reader of one message at a time). So a reader holds at most
    // kBatchCopyMax bytes of a batch besides the message it hands out,
    // however large its region and however long its observer takes.
    struct TakenBatch {
        bool active = false;
        bool inPlace = false;
        int32_t id = 0;      // the message id of its exchange
        uint32_t fill = 0;   // the bytes of its records
        uint32_t next = 0;   // where the next record starts, from the first
        std::string copy;    // the records, when copied
    };
    TakenBatch takenBatch;
    // Takes the waiting batch; false, with nothing kept, when its records do
    // not fit its fill. True with the exchange still to acknowledge when the
    // batch stays in place.
    bool TakeBatch(int32_t id);
    // Moves the next message of the batch into `buffer`, and acknowledges a
    // batch held in place after its last; false when none is left.
    bool HandOutBatched(std::string& buffer, uint32_t& length);
    // Gives up the rest of a batch held in place that its writer broke
    // (counted as broken) and acknowledges it.
    void DismissTakenBatch();
    bool HoldsBatched();
    static std::atomic<bool> batching;

    // A message whose first chunks arrived and whose next chunk has not yet:
    // kept between reads. Guarded by exchangeMutex.
    struct Assembly {
        bool active = false;
        uint32_t count = 0;           // chunks of the message
        uint32_t total = 0;           // its announced length
        uint32_t expectedNumber = 0;  // the number of the next chunk
        std::string message;          // the chunks so far
    };
    Assembly assembly;
    // Gives up the message under assembly, counted as broken.
    void AbandonAssembly();
    // Messages begun and given up unfinished (see BrokenMessages).
    std::atomic<uint64_t> brokenMessages{0};

    // Guarded by exchangeMutex.
    AdaptiveSpin spin;
    // The writer zero-fills the whole data area on its first chunk, and after
    // that only the bytes that earlier writes used beyond the new one.
    bool dataAreaClean = false;
    uint32_t dataAreaUsed = 0;
    // The message id of a chunk that this reader has taken but could not
    // acknowledge, 0 when none: on the next look it is only acknowledged,
    // never taken a second time. Guarded by exchangeMutex.
    int32_t unacknowledgedId = 0;
    // Acknowledges the chunk of `unacknowledgedId` when it is still waiting;
    // false when it is and the acknowledgement failed again.
    bool SettleUnacknowledged();
};
