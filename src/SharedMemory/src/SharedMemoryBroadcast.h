// One writer, any number of readers. Each message must fit the data area and
// travels whole. The writer does not overwrite its last message before every
// reader counted at that write has taken it or is known gone, or until the
// write is 2000 ms old: a reader that stalls longer misses messages instead of
// stopping the writer. Readers wait for the writer's notification, and look
// at least every 20 ms.
//
// Header: offset 0 the writer counter, 4 the read count, 8 the message id,
// 12 the readers in progress, 16 to 28 the chunk header (always 1 of 1, both
// lengths the message length).
//
// Readers of two kinds meet in a region. Those of this project hold a slot of
// the region's reader table (BroadcastReaderTable) besides counting in the
// read count, so the writer knows each of them: who was counted at its last
// write, who has taken it, whose process has ended. Readers that only count
// (another make, or ours when the table is full) are known to it by the read
// count alone: it takes its own readers' share out of the count and waits
// until the rest is back at what it was at the write. Such a reader's open
// adds to the count as a take does, and writes the message id into the
// readers in progress as a sign; while that sign is there the rest of the
// count says nothing, and the writer waits for the 2000 ms bound.
#pragma once

#include <cstdint>
#include <string>

#include "BroadcastReaderTable.h"
#include "src/SharedMemory/src/Windows/SharedMemoryWin.h"

class SharedMemoryBroadcast : public SharedMemoryWin {
public:
    SharedMemoryBroadcast();
    // A reader leaves (see LeaveReaders).
    ~SharedMemoryBroadcast() override;

    // Attaches as the writer; it starts without a last write to protect.
    bool Create(const std::string& regionName, uint32_t size) override;
    // Attaches as a reader: takes a slot of the reader table (or else signs
    // its open in the readers in progress, as a reader that only counts),
    // counts itself in the read count and takes the message present at
    // opening as seen.
    bool Open(const std::string& regionName, uint32_t size) override;
    // Refuses a message longer than the data area. Waits at most 3000 ms
    // until every reader counted at the previous write has taken it or is
    // known gone, or until that write is 2000 ms old. With no reader counted
    // at the previous write and none opened or taking since, it waits until
    // one opens, all the 3000 ms if none does.
    bool WriteData(const char* data, uint32_t& size) override;
    // Waits for the writer's notification of a message this reader has not
    // seen, at most 20 ms, then returns the newest such message. A copy
    // during which a writer was at work is taken again, up to kReadAttempts
    // times 1 ms apart, then left for the next look. The time-out is not
    // used.
    std::string ReadData(uint32_t& size, uint32_t timeoutMs) override;

    // A writer first gives the readers counted at its last write the rest of
    // that write's 2000 ms to take it, so that its last message is not zeroed
    // under them; a reader leaves. Then detaches as every region does.
    bool Close() override;

    bool LockForWriting(uint32_t timeoutMs);
    void UnlockReading();

    // For a region whose one reader is this one and whose writers take turns
    // (the agent's INFO requests): each message is taken once, whoever
    // writes next. A writer of another make resets the message id to 0 when
    // it attaches and counts from there; this reader takes no message at id
    // 0 (a reset, not a message) and, once it has taken one below
    // kEachOnceIdFloor, moves the id there, past anything such a writer
    // counts to, so that its next message never meets the id last taken.
    // Writers of this project go on from the id they find.
    void TakeEachMessageOnce();
    static constexpr int32_t kEachOnceIdFloor = 0x1000000;

    static constexpr uint32_t kWriteLockTimeoutMs = 3000;
    static constexpr uint32_t kStaleWriteMs = 2000;
    static constexpr uint32_t kReadPollMs = 20;
    static constexpr uint32_t kReadAttempts = 3;
    // The longest a waiting writer goes without looking again whether a
    // reader's process has ended (which nothing signals).
    static constexpr uint32_t kReaderLookMs = 10;
    // The longest a leaving reader waits for the named mutex.
    static constexpr uint32_t kLeaveLockMs = 50;

protected:
    using SharedMemoryWin::ReadData;
    bool NewMessage(bool update) override;
    // Returns once a message this reader has not seen is there, or after at
    // most `timeoutMs`; at once for 0.
    void WaitForNewMessage(uint32_t timeoutMs);

    // The longest wait for a notification before each look of ReadData. A
    // subclass that plays the writer itself between the looks (the region
    // fuzz target) sets it to 0.
    uint32_t readPollMs = kReadPollMs;

private:
    // What the writer finds of the readers of its last write.
    enum class Readers {
        Taken,          // every reader counted at it has taken it or is gone
        OursPending,    // a reader of the table has not taken it yet
        OthersPending,  // the count of the other readers is not back yet
        None,           // nobody counted at it, nobody opened or took since
    };
    // With the named mutex held.
    Readers LookAtReaders() const;
    // Waits on the write condition, with the named mutex held, until a reader
    // of the table changes something or `timeoutMs` has passed; false when
    // the mutex could not be taken back (it is not held then).
    bool WaitForReaders(uint32_t timeoutMs);
    enum class WaitEnd { Taken, TimedOut, MutexLost };
    // With the named mutex held: waits at most `timeoutMs` until every reader
    // counted at the last write has taken it or is gone, or the write is
    // older than the stale bound. With no reader at all, a write waits for
    // one (`forClose` false) and a close does not. The mutex is held at the
    // end unless it was lost.
    WaitEnd WaitForLastWriteTaken(uint32_t timeoutMs, bool forClose);
    // Counts this write's readers and takes their counts back to 0, with the
    // named mutex held and before the message id moves on.
    void CountReadersAtWrite();
    // Whether the readers in progress hold an open sign of a reader that only
    // counts: a value above the readers that can be at work, other than our
    // marks, or near the message id `messageId`.
    bool OtherReaderOpened(int32_t messageId) const;
    // Writes `mark` into the readers in progress unless a sign of another
    // reader's open is there.
    void SignReadersChanged(int32_t mark);
    // Counts this reader's open, with the named mutex held.
    void JoinReaders();
    // Counts this reader's take of `messageId` (or its giving up of a broken
    // one, when `taken` is false).
    void CountTake(int32_t messageId, bool taken);
    // A reader that leaves without a word costs its writer the stale bound on
    // the next write: it takes back what it put into the read count since the
    // last write and frees its slot.
    void LeaveReaders();

    BroadcastReaderTable readerTable;
    // The writer's last write.
    struct LastWrite {
        bool made = false;
        int32_t messageId = 0;
        uint32_t time = 0;
        // The readers of the table counted at it (one bit per slot).
        uint64_t ourReaders = 0;
        // What the other readers had added to the read count at it.
        int32_t otherCount = 0;
        // A reader that only counts opened around it: the other readers'
        // count since says nothing.
        bool otherOpened = false;
    } lastWrite;
    // A reader's own: the message id it last took or found at its open, its
    // slot (-1 without one), and whether its last share of the read count
    // was its open rather than a take.
    int32_t lastSeenMessageId = 0;
    bool takesEachOnce = false;
    // With takesEachOnce: moves the id past the resets of other writers when
    // it is still `taken`, below the floor. Takes the named mutex.
    void MoveIdPastResets(int32_t taken);
    int readerSlot = -1;
    bool countedByOpen = false;
};
