// One typed block of a channel message: a 20-byte header and a payload, kept
// in one heap buffer in its serialised form so that sending it is one copy.
// A block never changes after construction and is shared between messages
// through std::shared_ptr<const VCDataBlock>.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vc_agent/VCMessageFormat.h"

namespace VirtualChannelAgent {

// The checksum of message and block headers: the 16-bit little-endian words of
// the range summed modulo 2^32 (an odd last byte counts as a word of its own),
// folded twice into 16 bits and complemented. 0 for a null or empty range.
std::uint16_t computeChecksum(const void* data, std::uint32_t length) noexcept;
// The two halves of computeChecksum: the words summed modulo 2^32, and that
// sum folded and complemented. Sums of ranges that each start at an even
// offset of a larger range add up to the larger range's sum.
std::uint32_t sumWords(const void* data, std::uint32_t length) noexcept;
std::uint16_t foldWordSum(std::uint32_t sum) noexcept;

// The bytes of a range summed modulo 2^32 by the parity of their offset in
// it. Where the range lies in a larger one, its share of the larger range's
// sumWords follows from them whatever its offset there, so that a range is
// summed once wherever it ends up.
struct ByteSums {
    std::uint32_t even = 0;
    std::uint32_t odd = 0;
    // The range's share when it starts at an even offset (a word's low byte
    // first) or at an odd one (its bytes then fall into the high halves).
    std::uint32_t wordSumAt(std::uint64_t offset) const noexcept {
        return offset % 2 == 0 ? even + (odd << 8) : (even << 8) + odd;
    }
};
ByteSums sumBytes(const void* data, std::uint32_t length) noexcept;

class VCDataBlock {
public:
    // A block whose payload is the bytes of `text`.
    VCDataBlock(std::uint8_t type, std::string_view text) noexcept;
    // A 24-byte block whose payload is `value` as 4 little-endian bytes.
    VCDataBlock(std::uint8_t type, std::uint32_t value) noexcept;
    // A block whose payload is a copy of the `length` bytes at `data`. `data`
    // may be null only when `length` is 0; otherwise the block stays empty.
    VCDataBlock(std::uint8_t type, const void* data, std::uint32_t length) noexcept;
    // Parses one serialised block of exactly `length` bytes. The block stays
    // empty unless the magic matches and the block's length field equals
    // `length`. The checksum is not verified.
    VCDataBlock(const void* data, std::uint32_t length) noexcept;

    VCDataBlock(const VCDataBlock&) = delete;
    VCDataBlock& operator=(const VCDataBlock&) = delete;

    // The block type; 0 for an empty block.
    std::uint8_t getType() const noexcept;
    // A buffer, a length of at least 20 and the block magic.
    bool isValid() const noexcept;
    // The block length, header included; 0 for an empty block.
    std::uint32_t getSize() const noexcept;
    // The serialised block (header first), getSize() bytes; null for an empty block.
    const std::uint8_t* getData() const noexcept;
    // When `payload` is given and the payload is not empty: points `*payload`
    // into the block's buffer and returns the payload length. Otherwise
    // returns 0 and leaves `*payload` alone.
    std::uint32_t getPayload(const std::uint8_t** payload) const noexcept;
    // The payload as a little-endian 32-bit integer when the block is exactly
    // 24 bytes long; 0 otherwise.
    std::uint32_t getUIntValue() const noexcept;
    // The payload as text; empty when there is no payload.
    std::string getStringValue() const noexcept;
    // The byte sums of the whole serialised block, known for a block built
    // here (a message's checksum is then summed from its blocks' sums); false
    // for a parsed block, whose checksum is not verified.
    bool byteSums(ByteSums& sums) const noexcept;

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* memory) const noexcept { std::free(memory); }
    };

    // Allocates the buffer, writes the header and a copy of the payload into
    // it and fills the header members; leaves the block empty (and logs) when
    // the block cannot be built.
    void build(std::uint8_t type, const void* payload, std::uint64_t payloadLength) noexcept;

    std::uint16_t headerMagic = 0;
    std::uint16_t headerChecksum = 0;
    std::uint8_t blockType = 0;
    std::uint32_t blockLength = 0;
    std::array<std::uint8_t, VC_RESERVED_SIZE> reserved{};
    ByteSums blockSums;
    bool blockSumsKnown = false;
    std::unique_ptr<std::uint8_t[], FreeDeleter> buffer;
};

}  // namespace VirtualChannelAgent
