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
// Broadcast: what a reader of this project that leaves writes there, far
// above any number of readers at work (as the message id an open writes
// there is): the sign that the readers changed. The first when it had taken
// the newest message (and took that take back out of the read count), the
// second otherwise.
inline constexpr int32_t kReaderLeftAfterTakingMark = 0x20000;
inline constexpr int32_t kReaderLeftMark = 0x10000;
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
