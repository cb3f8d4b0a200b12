/*
 * Builds, serialises and parses channel messages, keeping them as an operation code, a valid mark
 * and an ordered list of shared blocks. On the way out, setters append blocks and serializeToArray
 * copies them behind a header whose checksum and length are worked out during the copy. On the way
 * in, parseFromArray checks the message header, walks the block headers and only then builds the
 * blocks. Both paths feed the same list, which the getters search by type. Allocation failures are
 * logged and turned into a dropped block, a false return or an empty result. The class takes no
 * lock, so threads that change one message must synchronise outside it.
 */
#include "vc_agent/VCMessage.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "PeerLog.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace VirtualChannelAgent {

namespace {

// Logs at error level; a failure to log never reaches the caller.
#define VC_MESSAGE_ERROR(expression)                                         \
    do {                                                                     \
        try {                                                                \
            std::string vcLeftOut_;                                          \
            if (::VirtualChannelAgent::peerLogAdmits(__FILE__, __LINE__, Nyx::nyxlogger::LOG_ERROR, vcLeftOut_)) \
                NYX_LOG(virtualChannelLogger(), Nyx::nyxlogger::LOG_ERROR, expression << vcLeftOut_); \
        } catch (...) {                                                      \
        }                                                                    \
    } while (0)

// Walks the block headers of a verified message of `length` bytes without
// touching any payload: counts the blocks that lie wholly inside the message
// and have a plausible length. Returns false when the walk stops at a fault
// (fewer than 20 bytes left, a length below 20 or beyond the end) instead of
// at the message's end.
bool walkBlocks(const std::uint8_t* message, std::uint32_t length, std::size_t& count) {
    // The count covers the blocks before a fault, so the caller can still build those. For a
    // length of 64 with blocks of 24 and 20 bytes, the position goes 20, 44, 64 and the count ends
    // at 2.
    count = 0;
    std::uint32_t position = VC_HEADER_SIZE;
    while (position < length) {
        const std::uint32_t remaining = length - position;
        // The length field occupies bytes 5 to 8 of a block header, so with fewer than 20 bytes
        // left the read below could run past the buffer.
        if (remaining < VC_HEADER_SIZE) return false;
        const std::uint32_t blockLength = le::readU32(message + position + VC_LENGTH_OFFSET);
        // A length of 0 would keep the walk in place forever. Comparing with the remaining bytes,
        // not with a sum of position and length, avoids a 32-bit wrap and keeps the position at or
        // below the end.
        if (blockLength < VC_HEADER_SIZE || blockLength > remaining) return false;
        ++count;
        position += blockLength;
    }
    return true;
}

}  // namespace

void VCMessage::setType(std::uint8_t type) noexcept {
    messageType = type;
    valid = true;
}

std::uint8_t VCMessage::getType() const noexcept { return messageType; }

// The mark comes from setType or from a header that parseFromArray accepted. It says nothing about
// the blocks, and serializeToArray does not consult it.
bool VCMessage::isValid() const noexcept { return valid; }

// Only an upper bound is tested, so the unassigned code 8 passes as well.
bool VCMessage::hasKnownType() const noexcept { return messageType <= VC_LAST_KNOWN_TYPE; }

// Adds in 64 bits so that getSize can detect a total beyond the length field and serializeToArray
// can refuse it, where a 32-bit sum would wrap to a small number.
std::uint64_t VCMessage::totalSize() const noexcept {
    std::uint64_t total = VC_HEADER_SIZE;
    for (const auto& block : blocks) total += block->getSize();
    return total;
}

std::uint32_t VCMessage::getSize() const noexcept {
    const std::uint64_t total = totalSize();
    constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    return total > largest ? largest : static_cast<std::uint32_t>(total);
}

// The forwarded arguments pick the VCDataBlock constructor: text, a 32-bit integer, or a pointer
// with a length.
template <typename... Args>
void VCMessage::appendBlock(std::uint8_t type, Args&&... args) noexcept {
    try {
        std::shared_ptr<const VCDataBlock> block = std::make_shared<VCDataBlock>(type, std::forward<Args>(args)...);
        // Only valid blocks enter the list, here and in parseFromArray. Code that walks it may
        // therefore rely on non-null pointers, a buffer and a size of at least 20.
        if (block->isValid()) blocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        VC_MESSAGE_ERROR("Out of memory, block dropped, type: " << static_cast<unsigned>(type));
    }
}

void VCMessage::setUnsupportedMessageType(std::uint8_t type) noexcept {
    appendBlock(UNSUPPORTED_MESSAGE_TYPE, static_cast<std::uint32_t>(type));
}

void VCMessage::setStreamName(std::string_view name) noexcept { appendBlock(STREAM_NAME, name); }

void VCMessage::setStreamType(std::uint32_t type) noexcept { appendBlock(STREAM_TYPE, type); }

void VCMessage::setStreamSize(std::uint32_t size) noexcept { appendBlock(STREAM_SIZE, size); }

void VCMessage::setRouteData(const void* data, std::uint32_t length) noexcept { appendBlock(ROUTE_DATA, data, length); }

void VCMessage::setSupportedStreams(std::string_view streams) noexcept { appendBlock(SUPPORTED_STREAMS, streams); }

void VCMessage::setVersion(std::string_view version) noexcept { appendBlock(VERSION, version); }

// Packs both numbers into one 8-byte payload, which makes a 28-byte block. For example, 256
// messages and 4194304 bytes become 00 01 00 00 00 00 40 00.
void VCMessage::setCredit(std::uint32_t messages, std::uint32_t bytes) noexcept {
    std::uint8_t payload[8];
    le::writeU32(payload, messages);
    le::writeU32(payload + 4, bytes);
    appendBlock(CREDIT, static_cast<const void*>(payload), static_cast<std::uint32_t>(sizeof payload));
}

// Scans in list order, so the earliest of several blocks of one type wins. The returned reference
// may point into the vector and must not be used after a setter or parseFromArray has changed the
// list.
const std::shared_ptr<const VCDataBlock>& VCMessage::findBlock(std::uint8_t type) const noexcept {
    // A shared null pointer gives the not-found case something to refer to after the function
    // returns.
    static const std::shared_ptr<const VCDataBlock> none;
    for (const auto& block : blocks) {
        if (block->getType() == type) return block;
    }
    return none;
}

bool VCMessage::hasStreamName() const noexcept { return findBlock(STREAM_NAME) != nullptr; }
bool VCMessage::hasStreamType() const noexcept { return findBlock(STREAM_TYPE) != nullptr; }
bool VCMessage::hasStreamSize() const noexcept { return findBlock(STREAM_SIZE) != nullptr; }
bool VCMessage::hasSupportedStreams() const noexcept { return findBlock(SUPPORTED_STREAMS) != nullptr; }
bool VCMessage::hasUnsupportedMessageType() const noexcept { return findBlock(UNSUPPORTED_MESSAGE_TYPE) != nullptr; }
bool VCMessage::hasVersion() const noexcept { return findBlock(VERSION) != nullptr; }

bool VCMessage::hasCredit() const noexcept {
    const auto& block = findBlock(CREDIT);
    // Only the first CREDIT block is judged; a later one of the right size does not make up for
    // it.
    return block != nullptr && block->getSize() == VC_CREDIT_BLOCK_SIZE;
}

bool VCMessage::getCredit(std::uint32_t& messages, std::uint32_t& bytes) const noexcept {
    messages = 0;
    bytes = 0;
    if (!hasCredit()) return false;
    const std::uint8_t* payload = nullptr;
    // A 28-byte block less its 20-byte header leaves 8. The pointer is set only when a payload
    // exists, so this test must come before the reads.
    if (findBlock(CREDIT)->getPayload(&payload) != 8) return false;
    messages = le::readU32(payload);
    bytes = le::readU32(payload + 4);
    return true;
}

std::uint8_t VCMessage::getUnsupportedMessageType() const noexcept {
    const auto& block = findBlock(UNSUPPORTED_MESSAGE_TYPE);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getMessageType failed");
        return 0;
    }
    // Keeps the low byte of the integer, so 0x0109 reads as 9. A block that is not 24 bytes long
    // yields 0, the same result as a missing block but without the log line.
    return static_cast<std::uint8_t>(block->getUIntValue());
}

std::string VCMessage::getStreamName() const noexcept {
    const auto& block = findBlock(STREAM_NAME);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getStreamName failed");
        return {};
    }
    return block->getStringValue();
}

std::uint32_t VCMessage::getStreamType() const noexcept {
    const auto& block = findBlock(STREAM_TYPE);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getStreamType failed");
        return 0;
    }
    return block->getUIntValue();
}

std::uint32_t VCMessage::getStreamSize() const noexcept {
    const auto& block = findBlock(STREAM_SIZE);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getStreamSize failed");
        return 0;
    }
    return block->getUIntValue();
}

// Only a missing block is logged; a block with an empty payload returns 0 silently.
std::uint32_t VCMessage::getRouteData(const std::uint8_t** data) const noexcept {
    const auto& block = findBlock(ROUTE_DATA);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getRouteData failed");
        return 0;
    }
    return block->getPayload(data);
}

// The returned copy is one more owner, so the payload outlives a later parseFromArray on this
// message, which clears the list.
std::shared_ptr<const VCDataBlock> VCMessage::getRouteBlock() const noexcept { return findBlock(ROUTE_DATA); }

std::string VCMessage::getSupportedStreams() const noexcept {
    const auto& block = findBlock(SUPPORTED_STREAMS);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getSupportedStreams failed");
        return {};
    }
    return block->getStringValue();
}

std::string VCMessage::getVersion() const noexcept {
    const auto& block = findBlock(VERSION);
    if (block == nullptr) {
        VC_MESSAGE_ERROR("getVersion failed");
        return {};
    }
    return block->getStringValue();
}

bool VCMessage::serializeToArray(void* buffer, std::uint32_t size) const noexcept {
    if (buffer == nullptr || size == 0) return false;
    // Summed in 64 bits: blocks whose lengths add up beyond the 32-bit length
    // field never fit any buffer.
    const std::uint64_t total = totalSize();
    // Past this test the total fits in 32 bits, so the position below cannot wrap. A larger buffer
    // is accepted, and its bytes after the message stay untouched.
    if (size < total) {
        VC_MESSAGE_ERROR("Buffer size is not enough.");
        return false;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t position = VC_HEADER_SIZE;
    // The checksum is summed from the blocks' own byte sums, without a second
    // pass over the payloads, wherever the blocks lie (a block after one of
    // odd length starts at an odd offset), as long as every block's sums are
    // known.
    std::uint32_t sum = 0;
    bool summed = true;
    for (const auto& block : blocks) {
        ByteSums blockSums;
        // One block without known sums, such as a parsed one being sent on, turns this false for
        // the rest of the loop. The partial sum is then discarded and the checksum is computed
        // from the copied bytes.
        summed = summed && block->byteSums(blockSums);
        // The offset counts from the end of the message header, where the checksummed range
        // starts. Bytes 01 02 add 0x0201 at an even offset, but 0x0102 after a 21-byte block.
        sum += blockSums.wordSumAt(position - VC_HEADER_SIZE);
        std::memcpy(out + position, block->getData(), block->getSize());
        position += block->getSize();
    }
    // A message without blocks needs the explicit 0 to agree with computeChecksum on an empty
    // range, since folding and complementing a sum of 0 would give 0xFFFF.
    const std::uint16_t checksum = summed ? (position == VC_HEADER_SIZE ? 0 : foldWordSum(sum))
                                          : computeChecksum(out + VC_HEADER_SIZE, position - VC_HEADER_SIZE);
    // The header goes in last because its checksum and length are known only after the loop.
    le::writeHeader(out, VC_MESSAGE_MAGIC, checksum, messageType, position);
    return true;
}

bool VCMessage::verifyData(const void* data, std::uint32_t length) noexcept {
    // Must precede the field reads, which need a whole header.
    if (data == nullptr || length < VC_HEADER_SIZE) {
        VC_MESSAGE_ERROR("Wrong message received, size: " << length);
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (le::readU16(bytes + VC_MAGIC_OFFSET) != VC_MESSAGE_MAGIC) {
        VC_MESSAGE_ERROR("Wrong message received, data flag not matched");
        return false;
    }
    const std::uint32_t total = le::readU32(bytes + VC_LENGTH_OFFSET);
    // Equality rather than a minimum: a 44-byte message in a 45-byte buffer is refused, and so is
    // a truncated one.
    if (total != length) {
        VC_MESSAGE_ERROR("Wrong message received. Actual message size " << total << " != "
                                                                         << "received size " << length);
        return false;
    }
    return true;
}

bool VCMessage::parseFromArray(const void* data, std::uint32_t length) noexcept {
    valid = false;
    messageType = 0;
    // This may free the old blocks before the input is read, so the input must not lie in a block
    // that only this message owns.
    blocks.clear();
    if (!verifyData(data, length)) return false;

    // From here on the header's total length equals `length`.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Set before the blocks are looked at, so isValid can be true after a false return; callers
    // need the return value to know that all blocks were read.
    valid = true;
    messageType = bytes[VC_TYPE_OFFSET];

    // The headers are walked first so that the block list is allocated once,
    // at its final size, and never grows beyond what the buffer can hold.
    std::size_t count = 0;
    // The result is held back until the blocks before a fault have been built, and reported after
    // the loop.
    const bool wellFormed = walkBlocks(bytes, length, count);
    try {
        blocks.reserve(count);
        std::uint32_t position = VC_HEADER_SIZE;
        for (std::size_t i = 0; i < count; ++i) {
            // Reads again the lengths that walkBlocks checked, so the buffer must not change
            // between the two passes.
            const std::uint32_t blockLength = le::readU32(bytes + position + VC_LENGTH_OFFSET);
            std::shared_ptr<const VCDataBlock> block = std::make_shared<VCDataBlock>(bytes + position, blockLength);
            if (!block->isValid()) {  // a wrong block magic, or no memory for the block
                VC_MESSAGE_ERROR("Parse error.");
                return false;
            }
            blocks.push_back(std::move(block));
            position += blockLength;
        }
    } catch (const std::bad_alloc&) {
        VC_MESSAGE_ERROR("Parse error.");
        return false;
    }
    if (!wellFormed) {
        VC_MESSAGE_ERROR("Parse error.");
        return false;
    }
    return true;
}

std::set<std::string> VCMessage::splitStreamNames(std::string_view text) noexcept {
    std::set<std::string> names;
    try {
        while (!text.empty()) {
            const std::size_t end = text.find('-');
            const std::string_view name = text.substr(0, end);
            if (!name.empty()) names.emplace(name);
            // Ends after a last name without a trailing "-". Going on would add 1 to npos, wrap to
            // 0, remove nothing and loop forever.
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    } catch (const std::bad_alloc&) {
        VC_MESSAGE_ERROR("Malloc failed, size: " << text.size());
        // Drops the names found so far, so that a failure gives an empty set and not a partial
        // list.
        names.clear();
    }
    return names;
}

// splitStreamNames reverses this only for non-empty names without "-": a name "A-B" would come
// back as "A" and "B". The set's order makes the text sorted.
std::string VCMessage::joinStreamNames(const std::set<std::string>& names) noexcept {
    std::string text;
    try {
        for (const auto& name : names) {
            text += name;
            text += '-';
        }
    } catch (const std::bad_alloc&) {
        VC_MESSAGE_ERROR("Malloc failed, size: " << text.size());
        text.clear();
    }
    return text;
}

}  // namespace VirtualChannelAgent
