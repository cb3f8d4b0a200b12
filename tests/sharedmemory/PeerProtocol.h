// What the shared-memory tests and their peer process (sm_peer) share: the
// byte pattern of test messages, marker files, and raw access to a region as
// a process of another make would have it (header fields, data area, named
// mutex and conditions), for writing headers that no well-behaved writer
// writes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/contracts/SharedNames.h"
#include "ZEDUzirevizuVovuvi/NamedCondition.h"
#include "ZEDUzirevizuVovuvi/NamedMutex.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

namespace shmtest {

// Byte `offset` of message `index` written with `seed`. Depends on the whole
// offset, so that a chunk in the wrong place shows.
inline char patternByte(uint32_t seed, uint32_t index, uint32_t offset) {
    uint32_t v = seed * 131u + index * 31u + offset * 7u + (offset >> 8) * 13u + (offset >> 16) * 17u;
    return static_cast<char>(v & 0xFFu);
}

inline std::string makeMessage(uint32_t seed, uint32_t index, uint32_t length) {
    std::string message(length, '\0');
    for (uint32_t i = 0; i < length; ++i) message[i] = patternByte(seed, index, i);
    return message;
}

inline bool fileExists(const std::string& path) {
    std::error_code ignored;
    return !path.empty() && std::filesystem::exists(path, ignored);
}

inline void touch(const std::string& path) {
    if (!path.empty()) std::ofstream(path) << "1";
}

// A region seen byte by byte.
class RawRegion {
public:
    bool attach(const std::string& name, uint32_t dataSize) {
        dataSize_ = dataSize;
        mapping_ = veltro::os::FileMapping::createOrOpen(veltro::os::widen("Local\\" + name),
                                                         dataSize + SharedMemoryLayout::kHeaderSize);
        if (!mapping_) return false;
        view_ = mapping_.map(dataSize + SharedMemoryLayout::kHeaderSize);
        return view_ && mutex_.create(veltro::names::regionMutexName(name)) &&
               readCondition_.create(veltro::names::regionReadConditionName(name)) &&
               writeCondition_.create(veltro::names::regionWriteConditionName(name));
    }

    int32_t field(uint32_t offset) const {
        return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset)).load();
    }
    void setField(uint32_t offset, int32_t value) {
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset)).store(value);
    }
    void addToField(uint32_t offset, int32_t delta) {
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset)).fetch_add(delta);
    }
    int32_t messageId() const { return field(SharedMemoryLayout::kMessageIdOffset); }
    int32_t readId() const { return field(SharedMemoryLayout::kReadIdOffset); }
    uint8_t* data() { return view_.data() + SharedMemoryLayout::kDataOffset; }
    uint8_t* bytes() { return view_.data(); }
    uint32_t dataSize() const { return dataSize_; }
    ZEDUzirevizuVovuvi::NamedMutex& mutex() { return mutex_; }

    // Waits, the proper way, until the region is writable (ids equal) or a
    // chunk is waiting (message id above read id).
    bool waitWritable(uint32_t timeoutMs) { return waitFor(writeCondition_, true, timeoutMs); }
    bool waitChunk(uint32_t timeoutMs) { return waitFor(readCondition_, false, timeoutMs); }

    // Puts one chunk with the given header into the data area (at most the
    // data area's worth of `bytes`) and announces it.
    bool postChunk(uint32_t count, uint32_t number, uint32_t total, uint32_t length, const std::string& bytes,
                   uint32_t timeoutMs) {
        if (!waitWritable(timeoutMs)) return false;
        std::memset(data(), 0, dataSize_);
        std::memcpy(data(), bytes.data(), std::min<std::size_t>(bytes.size(), dataSize_));
        setField(SharedMemoryLayout::kChunkCountOffset, static_cast<int32_t>(count));
        setField(SharedMemoryLayout::kChunkNumberOffset, static_cast<int32_t>(number));
        setField(SharedMemoryLayout::kTotalLengthOffset, static_cast<int32_t>(total));
        setField(SharedMemoryLayout::kChunkLengthOffset, static_cast<int32_t>(length));
        if (!mutex_.lock()) return false;
        setField(SharedMemoryLayout::kMessageIdOffset, messageId() + 1);
        mutex_.unlock();
        readCondition_.notify();
        return true;
    }

    // Writes one broadcast message of the whole data area, every byte `value`,
    // as the broadcast writer does (writer counter raised from before the
    // first byte until the id has moved on) but without waiting for readers,
    // and with a pause of `pauseMs` between the two halves of the data area.
    bool postBroadcastSlowly(uint8_t value, uint32_t pauseMs) {
        addToField(SharedMemoryLayout::kWord0Offset, 1);
        std::memset(data(), value, dataSize_ / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        std::memset(data() + dataSize_ / 2, value, dataSize_ - dataSize_ / 2);
        setField(SharedMemoryLayout::kChunkCountOffset, 1);
        setField(SharedMemoryLayout::kChunkNumberOffset, 1);
        setField(SharedMemoryLayout::kTotalLengthOffset, static_cast<int32_t>(dataSize_));
        setField(SharedMemoryLayout::kChunkLengthOffset, static_cast<int32_t>(dataSize_));
        const bool locked = mutex_.lock();
        if (locked) {
            setField(SharedMemoryLayout::kMessageIdOffset, messageId() + 1);
            mutex_.unlock();
        }
        addToField(SharedMemoryLayout::kWord0Offset, -1);
        return locked;
    }

    // A chunk as a reader of another make takes it: its header and the bytes
    // its chunk length covers (at most the data area), then the
    // acknowledgement. Nothing when none waits within `timeoutMs`.
    struct Chunk {
        int32_t count, number, total, length;
        std::string bytes;
    };
    std::optional<Chunk> takeChunk(uint32_t timeoutMs) {
        if (!waitChunk(timeoutMs)) return std::nullopt;
        using namespace SharedMemoryLayout;
        Chunk chunk{field(kChunkCountOffset), field(kChunkNumberOffset), field(kTotalLengthOffset),
                    field(kChunkLengthOffset), {}};
        chunk.bytes.assign(reinterpret_cast<const char*>(data()),
                           std::min<uint32_t>(static_cast<uint32_t>(chunk.length), dataSize_));
        ack();
        return chunk;
    }

    // Acknowledges the waiting chunk as a reader does.
    void ack() {
        if (!mutex_.lock()) return;
        setField(SharedMemoryLayout::kReadIdOffset, messageId());
        mutex_.unlock();
        writeCondition_.notify();
    }

private:
    bool waitFor(ZEDUzirevizuVovuvi::NamedCondition& condition, bool writable, uint32_t timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!mutex_.lock()) return false;
        for (;;) {
            bool holds = writable ? messageId() == readId() : messageId() > readId();
            auto now = std::chrono::steady_clock::now();
            if (holds || now >= deadline) {
                mutex_.unlock();
                return holds;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (!condition.timed_wait(mutex_, static_cast<uint32_t>(left) + 1)) return false;
        }
    }

    uint32_t dataSize_ = 0;
    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
    ZEDUzirevizuVovuvi::NamedMutex mutex_;
    ZEDUzirevizuVovuvi::NamedCondition readCondition_;
    ZEDUzirevizuVovuvi::NamedCondition writeCondition_;
};

}  // namespace shmtest
