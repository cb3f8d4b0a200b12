// The byte layout of a shared-memory region, which every process that maps the
// region shares: a 32-byte header of 32-bit little-endian fields at 4-byte
// aligned offsets, then the data area. Identifiers and counters are signed,
// lengths unsigned. A new region is all zeros.
#pragma once

#include <cstdint>

namespace SharedMemoryLayout {

// Offset 0. Plain: not used. Broadcast: the writer counter (attempts to take
// the write lock and the lock while held, until the message id is advanced;
// readers take no message while it is above 0). Multi-writer: the writers' lock
// counter (held by the writer whose increment made it 1).
inline constexpr uint32_t kWord0Offset = 0;
// Offset 4. Plain: not used. Broadcast: the read count (readers that opened or
// took a message since the last write). Multi-writer: the tick count at which
// the current holder took the lock, 0 when free.
inline constexpr uint32_t kWord4Offset = 4;
// Offset 8. Incremented by the writer after each chunk (each message in the
// broadcast variant). A broadcast writer that attaches goes on from the id it
// finds, so that readers never see an id again that they have seen.
inline constexpr uint32_t kMessageIdOffset = 8;
// Offset 12. Plain and multi-writer: set to the message id by the reader once
// it has copied the chunk out. Broadcast: readers in progress.
inline constexpr uint32_t kReadIdOffset = 12;
// Broadcast: what a reader of this project writes there when it opens or
// leaves, far above any number of readers at work (as the message id that an
// open writes there is): the sign that the readers changed, for writers that
// know no more of their readers than the read count. A leaving reader writes
// the first mark when it had taken the newest message (and took that take
// back out of the read count), the second otherwise; an opening reader that
// holds a slot of the reader table (below) writes the third, so that a writer
// of this project tells its open from that of a reader which only counts.
inline constexpr int32_t kReaderLeftAfterTakingMark = 0x20000;
inline constexpr int32_t kReaderLeftMark = 0x10000;
inline constexpr int32_t kReaderOpenedMark = 0x30000;
// Plain: a reader of this project that takes several whole messages in one
// exchange (a batch, below) offers it here while it is attached: offset 0
// holds its process id, offset 4 the mark of that process's start
// (veltro::os::processStartMark), so that a reader that died does not leave
// the offer standing for a reader that takes one message per exchange. Both
// are 0 otherwise: a reader that leaves takes its offer back, Close zero-fills,
// and a reader of another make never writes them.
inline constexpr uint32_t kBatchReaderProcessOffset = kWord0Offset;
inline constexpr uint32_t kBatchReaderStartMarkOffset = kWord4Offset;
// Offsets 16 to 28: the chunk header, describing what the data area holds.
// How many chunks the message has (broadcast: always 1).
inline constexpr uint32_t kChunkCountOffset = 16;
// Which chunk this is, from 1 (broadcast: always 1).
inline constexpr uint32_t kChunkNumberOffset = 20;
// The length of the whole message.
inline constexpr uint32_t kTotalLengthOffset = 24;
// The number of valid bytes at the start of the data area.
inline constexpr uint32_t kChunkLengthOffset = 28;
// The data area follows the header.
inline constexpr uint32_t kHeaderSize = 32;
inline constexpr uint32_t kDataOffset = kHeaderSize;

// A batch: several whole messages in one exchange, written only into a region
// whose reader offers to take them (above), and only messages that fit in the
// data area whole. Its chunk header reads chunk count 1, chunk number 0, total
// and chunk length 0: a reader that knows no batches takes the chunk for a
// stray one and drops it, never for the end of a message. The data area holds
// the fill word, then the records, each a message's 32-bit length (at least 1)
// and its bytes. The fill word counts the bytes of the records so far while
// the writer may still add to the batch; the writer adds a record by writing
// it after the last one and then moving the fill word on with a
// compare-and-swap. The reader takes the batch by swapping kBatchTaken into
// the fill word, and reads the records up to the fill it swapped out; from
// then on the writer's swap fails and its next message goes into the next
// exchange, once the reader has acknowledged this one.
inline constexpr uint32_t kBatchChunkNumber = 0;
inline constexpr uint32_t kBatchFillOffset = 0;       // in the data area
inline constexpr uint32_t kBatchRecordsOffset = 4;    // in the data area
inline constexpr uint32_t kBatchRecordHeaderSize = 4;
inline constexpr int32_t kBatchTaken = -1;
// The smallest data area that batches: the fill word and one record of one
// byte beside it.
inline constexpr uint32_t kBatchMinDataSize = kBatchRecordsOffset + kBatchRecordHeaderSize + 1;

// The reader table of a broadcast region: a mapping of its own beside the
// region, in which each reader of this project holds a slot while it is
// attached, so that the writer knows which of them were counted at its last
// write, whether each has taken that message, and whether its process still
// runs. Readers that only count (in the read count of the region header) hold
// no slot, and neither do ours when every slot is held. The table is slots
// only, each of signed 32-bit words; a new table is all zeros (every slot
// free). Every look and change is made with the region's named mutex held.
//
// Its mapping name is the region's mapping name followed by kReaderTableSuffix
// and padded with '#' to kReaderTableNameLength characters after "Local\":
// longer than any region name can be, so no region ever meets it.
inline constexpr const char* kReaderTableSuffix = "#readers";
inline constexpr uint32_t kReaderTableNameLength = 176;
inline constexpr uint32_t kReaderSlotCount = 64;
inline constexpr uint32_t kReaderSlotSize = 16;
// Slot word 0: the reader's process id, 0 when the slot is free.
inline constexpr uint32_t kSlotProcessOffset = 0;
// Slot word 4: the mark of that process's start (veltro::os::processStartMark),
// which tells it from a later process with the same id.
inline constexpr uint32_t kSlotStartMarkOffset = 4;
// Slot word 8: the message id the reader last took, or found at its open.
inline constexpr uint32_t kSlotLastSeenOffset = 8;
// Slot word 12: what the reader added to the read count since the writer's
// last write (its open, its take); the writer takes it back to 0 at each write,
// together with the read count.
inline constexpr uint32_t kSlotSinceWriteOffset = 12;
inline constexpr uint32_t kReaderTableSize = kReaderSlotCount * kReaderSlotSize;

// The largest data area a region may have. The agent's own regions are 10 KiB
// and client streams carry media and files in far smaller slices; 64 MiB keeps
// every region well inside a 32-bit mapping size (so that size + header never
// wraps) and keeps one hostile size from reserving gigabytes of shared memory.
inline constexpr uint32_t kMaxDataSize = 64u * 1024u * 1024u;

// The largest message, one maximum from end to end: a client's message through
// a region, the payload that the agent routes to the peer in one channel
// message, and what the peer may route back. A reader assembles a message in
// its own memory, so this also bounds what a header written by another process
// can make it allocate. Writers refuse longer messages; readers drop them.
inline constexpr uint32_t kMaxMessageSize = 64u * 1024u * 1024u;

}  // namespace SharedMemoryLayout
