/*
 * Builds, copies and reads the blocks sent over the channel: a fixed header followed by a payload,
 * in one allocation. The building constructors go through build(), which writes the header and
 * keeps byte sums of the whole block; another constructor copies a complete block after testing
 * its magic and length. Construction does not throw: a failure leaves the buffer unset, and the
 * getters then return zero, null or empty values. Callers should therefore test isValid() after
 * constructing.
 */
#include "vc_agent/VCDataBlock.h"

#include <cstring>
#include <limits>
#include <new>

#include "PeerLog.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace VirtualChannelAgent {

namespace {

// Logs at error level; a failure to log never reaches the caller.
#define VC_BLOCK_ERROR(expression)                                           \
    do {                                                                     \
        try {                                                                \
            std::string vcLeftOut_;                                          \
            if (::VirtualChannelAgent::peerLogAdmits(__FILE__, __LINE__, Nyx::nyxlogger::LOG_ERROR, vcLeftOut_)) \
                NYX_LOG(virtualChannelLogger(), Nyx::nyxlogger::LOG_ERROR, expression << vcLeftOut_); \
        } catch (...) {                                                      \
        }                                                                    \
    } while (0)

}  // namespace

// Adds up the bytes at even and at odd positions separately, so that sums of adjoining pieces can
// be combined later. Null or empty input gives the initial sums.
ByteSums sumBytes(const void* data, std::uint32_t length) noexcept {
    ByteSums sums;
    if (data == nullptr || length == 0) return sums;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Sixteen independent sums of the words and of their high bytes over
    // 32-byte steps, which the compiler turns into vector additions (the sum
    // runs over every payload byte sent, so its speed is the data path's).
    // Addition modulo 2^32 does not care how the words are grouped, and the
    // words' sum is the even bytes' plus 256 times the odd bytes'.
    constexpr std::uint32_t kLanes = 16;
    std::uint32_t words[kLanes] = {};
    std::uint32_t highs[kLanes] = {};
    std::uint32_t at = 0;
    // The subtraction cannot wrap, since at grows by 32 only when 32 bytes are left. A length of
    // 70 takes two steps and leaves 6 bytes for the last loop.
    for (; length - at >= 2 * kLanes; at += 2 * kLanes) {
        for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
            const std::uint32_t word = le::readU16(bytes + at + 2 * lane);
            words[lane] += word;
            highs[lane] += word >> 8;
        }
    }
    std::uint32_t wordSum = 0;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        wordSum += words[lane];
        sums.odd += highs[lane];
    }
    // Removes the odd bytes' share from the word sum. For the bytes 1, 2 the word is 513 and its
    // high byte 2, so even is 513 - 512 = 1. A wrapped sum still comes out right modulo 2^32.
    sums.even = wordSum - (sums.odd << 8);
    // Here at is a multiple of 32, so its parity is that of the byte's position in the data.
    for (; at < length; ++at) (at % 2 == 0 ? sums.even : sums.odd) += bytes[at];
    return sums;
}

std::uint32_t sumWords(const void* data, std::uint32_t length) noexcept {
    // An odd last byte is a word with a zero high byte: an even byte.
    return sumBytes(data, length).wordSumAt(0);
}

std::uint16_t foldWordSum(std::uint32_t sum) noexcept {
    std::uint32_t folded = (sum >> 16) + (sum & 0xFFFFu);
    // The first fold can itself carry, so the carry is added once more: 0x1FFFF folds to 0x10000,
    // then to 0x10001, whose low half 1 is inverted to 0xFFFE. A further carry cannot arise.
    folded += folded >> 16;
    return static_cast<std::uint16_t>(~folded & 0xFFFFu);
}

std::uint16_t computeChecksum(const void* data, std::uint32_t length) noexcept {
    // Empty data has checksum 0 by rule; folding a zero sum would give 0xFFFF.
    if (data == nullptr || length == 0) return 0;
    return foldWordSum(sumWords(data, length));
}

VCDataBlock::VCDataBlock(std::uint8_t type, std::string_view text) noexcept { build(type, text.data(), text.size()); }

VCDataBlock::VCDataBlock(std::uint8_t type, std::uint32_t value) noexcept {
    std::uint8_t payload[4];
    le::writeU32(payload, value);
    build(type, payload, sizeof payload);
}

VCDataBlock::VCDataBlock(std::uint8_t type, const void* data, std::uint32_t length) noexcept {
    build(type, data, length);
}

// Takes over a complete block by copying it, so the caller's memory is not needed afterwards. The
// length must equal the one in the header exactly. A mismatch leaves the block empty without a log
// line; only a failed allocation is logged. The checksum is stored as it came, without being
// compared here.
VCDataBlock::VCDataBlock(const void* data, std::uint32_t length) noexcept {
    // Must come first: the header fields below are read without further bounds tests.
    if (data == nullptr || length < VC_HEADER_SIZE) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (le::readU16(bytes + VC_MAGIC_OFFSET) != VC_BLOCK_MAGIC) return;
    if (le::readU32(bytes + VC_LENGTH_OFFSET) != length) return;
    auto* memory = static_cast<std::uint8_t*>(std::malloc(length));
    if (memory == nullptr) {
        VC_BLOCK_ERROR("Malloc failed, size: " << length);
        return;
    }
    std::memcpy(memory, bytes, length);
    buffer.reset(memory);
    headerMagic = VC_BLOCK_MAGIC;
    headerChecksum = le::readU16(bytes + VC_CHECKSUM_OFFSET);
    blockType = bytes[VC_TYPE_OFFSET];
    blockLength = length;
    std::memcpy(reserved.data(), bytes + VC_RESERVED_OFFSET, VC_RESERVED_SIZE);
}

void VCDataBlock::build(std::uint8_t type, const void* payload, std::uint64_t payloadLength) noexcept {
    // Null with a length of zero passes, which lets an empty string_view make a block of header
    // alone.
    if (payload == nullptr && payloadLength != 0) {
        VC_BLOCK_ERROR("Block data is null, size: " << payloadLength);
        return;
    }
    // Added in 64 bits so that it cannot wrap for lengths near the limit: 4294967290 payload bytes
    // make 4294967310, which is over the 32-bit maximum and refused.
    const std::uint64_t total = payloadLength + VC_HEADER_SIZE;
    // The length field has 32 bits: a longer block cannot be represented and
    // is treated like one that cannot be allocated.
    auto* memory = total <= std::numeric_limits<std::uint32_t>::max()
                       ? static_cast<std::uint8_t*>(std::malloc(total))
                       : nullptr;
    if (memory == nullptr) {
        VC_BLOCK_ERROR("Malloc failed, size: " << total);
        return;
    }
    buffer.reset(memory);
    headerMagic = VC_BLOCK_MAGIC;
    // One pass over the payload serves both the checksum and the block's sums. The cast loses
    // nothing, because the total was found to fit 32 bits.
    const ByteSums payloadSums = sumBytes(payload, static_cast<std::uint32_t>(payloadLength));
    // Keeps the rule of computeChecksum() that an empty payload has checksum 0.
    headerChecksum = payloadLength == 0 ? 0 : foldWordSum(payloadSums.wordSumAt(0));
    blockType = type;
    blockLength = static_cast<std::uint32_t>(total);
    le::writeHeader(memory, headerMagic, headerChecksum, blockType, blockLength);
    if (payloadLength != 0) std::memcpy(memory + VC_HEADER_SIZE, payload, payloadLength);
    // The header is 20 bytes long: the payload's bytes keep their parity.
    static_assert(VC_HEADER_SIZE % 2 == 0);
    // The header is summed only after it is written, so that its checksum and length fields are
    // included.
    const ByteSums headerSums = sumBytes(memory, VC_HEADER_SIZE);
    blockSums.even = headerSums.even + payloadSums.even;
    blockSums.odd = headerSums.odd + payloadSums.odd;
    blockSumsKnown = true;
}

bool VCDataBlock::byteSums(ByteSums& sums) const noexcept {
    // The sums are recorded by build() alone; for a block copied from received bytes the caller
    // has to compute them. On false, the argument is left untouched.
    if (!buffer || !blockSumsKnown) return false;
    sums = blockSums;
    return true;
}

std::uint8_t VCDataBlock::getType() const noexcept {
    return buffer && blockLength >= VC_HEADER_SIZE ? blockType : 0;
}

bool VCDataBlock::isValid() const noexcept {
    return buffer && blockLength >= VC_HEADER_SIZE && headerMagic == VC_BLOCK_MAGIC;
}

std::uint32_t VCDataBlock::getSize() const noexcept {
    return buffer && blockLength >= VC_HEADER_SIZE ? blockLength : 0;
}

const std::uint8_t* VCDataBlock::getData() const noexcept { return buffer.get(); }

// Returns the payload's length and points into the block's own buffer, so the pointer is good only
// while that buffer lives. On 0 the caller's pointer is not set.
std::uint32_t VCDataBlock::getPayload(const std::uint8_t** payload) const noexcept {
    if (payload == nullptr || !buffer || blockLength <= VC_HEADER_SIZE) return 0;
    *payload = buffer.get() + VC_HEADER_SIZE;
    return blockLength - VC_HEADER_SIZE;
}

std::uint32_t VCDataBlock::getUIntValue() const noexcept {
    // The size must match exactly. A result of 0 can mean a stored zero as well as a block of
    // another size.
    if (!buffer || blockLength != VC_UINT_BLOCK_SIZE) return 0;
    return le::readU32(buffer.get() + VC_HEADER_SIZE);
}

std::string VCDataBlock::getStringValue() const noexcept {
    if (!buffer || blockLength <= VC_HEADER_SIZE) return {};
    try {
        // The length is given, so zero bytes inside the payload are kept.
        return std::string(reinterpret_cast<const char*>(buffer.get()) + VC_HEADER_SIZE, blockLength - VC_HEADER_SIZE);
    } catch (const std::bad_alloc&) {
        VC_BLOCK_ERROR("Malloc failed, size: " << blockLength - VC_HEADER_SIZE);
        return {};
    }
}

}  // namespace VirtualChannelAgent
