// A view of the header of a mapped region (see SharedMemoryLayout.h), with one
// accessor for each thing a word means in each variant. Several accessors name
// the same word: the plain and multi-writer read id and the broadcast readers
// in progress are both offset 12, for example. The view owns nothing; it is
// empty until it is pointed at a mapped region.
#pragma once

#include <atomic>
#include <cstdint>

#include "SharedMemoryLayout.h"
#include "veltro/os/Atomic.h"

namespace RegionFields {

// The one pair of plain reads and writes of a header word that other processes
// change at the same time.
template <typename T>
T load(const T* address, std::memory_order order) {
    return std::atomic_ref<T>(*const_cast<T*>(address)).load(order);
}

template <typename T>
void store(T* address, T value, std::memory_order order) {
    std::atomic_ref<T>(*address).store(value, order);
}

// A signed word that orders the exchange: plain reads acquire, plain writes
// release, and the read-modify-write operations are full barriers (those of
// the operating-system seam, which every build of every participant uses).
class Word {
public:
    explicit Word(int32_t* address) : address_(address) {}
    int32_t load() const { return RegionFields::load(address_, std::memory_order_acquire); }
    void store(int32_t value) const { RegionFields::store(address_, value, std::memory_order_release); }
    // Each returns the value after the change.
    int32_t increment() const { return veltro::os::atomicIncrement(address_); }
    int32_t decrement() const { return veltro::os::atomicDecrement(address_); }
    // Returns the value before.
    int32_t exchange(int32_t value) const { return veltro::os::atomicExchange(address_, value); }
    // Stores `value` only when the word holds `expected`; returns the value
    // before either way.
    int32_t compareExchange(int32_t value, int32_t expected) const {
        return veltro::os::atomicCompareExchange(address_, value, expected);
    }

private:
    int32_t* address_;
};

// An unsigned word of the chunk header. It is ordered by the identifiers that
// are written after it and read before it, so its own reads and writes are
// relaxed.
class ChunkWord {
public:
    explicit ChunkWord(uint32_t* address) : address_(address) {}
    uint32_t load() const { return RegionFields::load(address_, std::memory_order_relaxed); }
    void store(uint32_t value) const { RegionFields::store(address_, value, std::memory_order_relaxed); }

private:
    uint32_t* address_;
};

}  // namespace RegionFields

// What the chunk header says of the data area.
struct ChunkHeader {
    uint32_t count = 0;   // how many chunks the message has
    uint32_t number = 0;  // which chunk this is, from 1
    uint32_t total = 0;   // the length of the whole message
    uint32_t length = 0;  // the valid bytes at the start of the data area
};

class RegionHeader {
public:
    RegionHeader() = default;
    explicit RegionHeader(uint8_t* view) : view_(view) {}

    // False until the view points at a mapped region, and again once it has
    // been forgotten.
    explicit operator bool() const { return view_ != nullptr; }

    // Every variant: incremented by the writer after each chunk (each message
    // in the broadcast variant).
    RegionFields::Word messageId() const { return word(SharedMemoryLayout::kMessageIdOffset); }

    // Plain and multi-writer: set to the message id by the reader once it has
    // copied the chunk out.
    RegionFields::Word readId() const { return word(SharedMemoryLayout::kReadIdOffset); }

    // Broadcast: attempts to take the write lock, and the lock while held.
    RegionFields::Word writerCounter() const { return word(SharedMemoryLayout::kWord0Offset); }
    // Broadcast: readers that opened or took a message since the last write.
    RegionFields::Word readCount() const { return word(SharedMemoryLayout::kWord4Offset); }
    // Broadcast: readers copying a message out, or the sign that the readers
    // changed (an open's message id, a leaving reader's mark).
    RegionFields::Word readersInProgress() const { return word(SharedMemoryLayout::kReadIdOffset); }

    // Multi-writer: the writers' lock counter, held by the writer whose
    // increment made it 1.
    RegionFields::Word writersLock() const { return word(SharedMemoryLayout::kWord0Offset); }
    // Multi-writer: the tick count at which the holder took the lock, 0 when
    // free.
    RegionFields::Word lockTime() const { return word(SharedMemoryLayout::kWord4Offset); }

    // Plain: the process id and start mark of a reader that takes batches, 0
    // when none offers to.
    RegionFields::Word batchReaderProcess() const { return word(SharedMemoryLayout::kBatchReaderProcessOffset); }
    RegionFields::Word batchReaderStartMark() const { return word(SharedMemoryLayout::kBatchReaderStartMarkOffset); }
    // Plain, while the data area holds a batch: the bytes of its records, or
    // kBatchTaken once its reader has taken it.
    RegionFields::Word batchFill() const {
        return RegionFields::Word(reinterpret_cast<int32_t*>(data() + SharedMemoryLayout::kBatchFillOffset));
    }

    // The chunk header, describing what the data area holds.
    RegionFields::ChunkWord chunkCount() const { return chunkWord(SharedMemoryLayout::kChunkCountOffset); }
    RegionFields::ChunkWord chunkNumber() const { return chunkWord(SharedMemoryLayout::kChunkNumberOffset); }
    RegionFields::ChunkWord totalLength() const { return chunkWord(SharedMemoryLayout::kTotalLengthOffset); }
    RegionFields::ChunkWord chunkLength() const { return chunkWord(SharedMemoryLayout::kChunkLengthOffset); }

    // All four, each read once (another process writes them) and in the
    // order of the header.
    ChunkHeader chunk() const {
        return {chunkCount().load(), chunkNumber().load(), totalLength().load(), chunkLength().load()};
    }
    void setChunk(const ChunkHeader& chunk) const {
        chunkCount().store(chunk.count);
        chunkNumber().store(chunk.number);
        totalLength().store(chunk.total);
        chunkLength().store(chunk.length);
    }

    uint8_t* data() const { return view_ + SharedMemoryLayout::kDataOffset; }

private:
    RegionFields::Word word(uint32_t offset) const {
        return RegionFields::Word(reinterpret_cast<int32_t*>(view_ + offset));
    }
    RegionFields::ChunkWord chunkWord(uint32_t offset) const {
        return RegionFields::ChunkWord(reinterpret_cast<uint32_t*>(view_ + offset));
    }

    uint8_t* view_ = nullptr;
};
