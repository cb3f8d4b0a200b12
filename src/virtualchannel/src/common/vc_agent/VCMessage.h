// One message on the virtual channel: a 20-byte header with the operation code
// followed by typed blocks. Built with setType and the setters and then
// serialised, or filled from a received buffer by parseFromArray and then read
// through the getters. Copies share the (immutable) blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vc_agent/VCDataBlock.h"
#include "vc_agent/VCMessageFormat.h"

namespace VirtualChannelAgent {

class VCMessage {
public:
    VCMessage() = default;

    // Sets the operation code and marks the message valid.
    void setType(std::uint8_t type) noexcept;
    // The operation code as set or received, also an unknown one.
    std::uint8_t getType() const noexcept;
    bool isValid() const noexcept;
    // The operation code is at most CTL_S_CREDIT.
    bool hasKnownType() const noexcept;
    // The number of bytes that serializeToArray writes: 20 plus every block's
    // length. A message too long for the 32-bit length field reports
    // 0xFFFFFFFF and cannot be serialised.
    std::uint32_t getSize() const noexcept;

    // Each setter appends one block (never replaces one); a block that cannot
    // be built is dropped.
    void setUnsupportedMessageType(std::uint8_t type) noexcept;
    void setStreamName(std::string_view name) noexcept;
    void setStreamType(std::uint32_t type) noexcept;
    void setStreamSize(std::uint32_t size) noexcept;
    void setRouteData(const void* data, std::uint32_t length) noexcept;
    void setSupportedStreams(std::string_view streams) noexcept;
    void setVersion(std::string_view version) noexcept;
    void setCredit(std::uint32_t messages, std::uint32_t bytes) noexcept;

    bool hasStreamName() const noexcept;
    bool hasStreamType() const noexcept;
    bool hasStreamSize() const noexcept;
    bool hasSupportedStreams() const noexcept;
    bool hasUnsupportedMessageType() const noexcept;
    bool hasVersion() const noexcept;
    // A CREDIT block of exactly 28 bytes.
    bool hasCredit() const noexcept;

    // Each getter reads the first block of its type; without one it logs
    // "<getter> failed" and returns 0 or the empty text.
    std::uint8_t getUnsupportedMessageType() const noexcept;
    std::string getStreamName() const noexcept;
    std::uint32_t getStreamType() const noexcept;
    std::uint32_t getStreamSize() const noexcept;
    // Points `*data` at the route payload inside its block (no copy) and
    // returns its length. The view stays usable while any holder of the block
    // (this message or a copy of it) lives. Returns 0 and leaves `*data`
    // alone when there is no route payload.
    std::uint32_t getRouteData(const std::uint8_t** data) const noexcept;
    // The block that getRouteData reads, shared; null when there is none.
    std::shared_ptr<const VCDataBlock> getRouteBlock() const noexcept;
    std::string getSupportedStreams() const noexcept;
    std::string getVersion() const noexcept;
    // The two integers of the CREDIT block; false (and both 0) without one.
    bool getCredit(std::uint32_t& messages, std::uint32_t& bytes) const noexcept;

    // Writes the message into `buffer`, which must hold at least getSize()
    // bytes; writes nothing and returns false otherwise.
    bool serializeToArray(void* buffer, std::uint32_t size) const noexcept;
    // Replaces the content with the message in `data`, which must hold exactly
    // one whole message. On a malformed block the message keeps its valid
    // mark, its operation code and the blocks before the fault, and false is
    // returned.
    bool parseFromArray(const void* data, std::uint32_t length) noexcept;
    // Checks a received buffer's header against its length: the magic and a
    // total length equal to `length`. The checksum is not verified.
    static bool verifyData(const void* data, std::uint32_t length) noexcept;

    // The names in a supported-streams text ("Basic-Media-"): split at "-",
    // empty pieces skipped, sorted, without duplicates.
    static std::set<std::string> splitStreamNames(std::string_view text) noexcept;
    // The supported-streams text of `names`: each name followed by "-".
    static std::string joinStreamNames(const std::set<std::string>& names) noexcept;

private:
    // The first block of `type`, or a null pointer; a reference, so that a
    // getter's look costs no count of the block's owners.
    const std::shared_ptr<const VCDataBlock>& findBlock(std::uint8_t type) const noexcept;
    std::uint64_t totalSize() const noexcept;
    template <typename... Args>
    void appendBlock(std::uint8_t type, Args&&... args) noexcept;

    bool valid = false;
    std::uint8_t messageType = 0;
    std::vector<std::shared_ptr<const VCDataBlock>> blocks;
};

}  // namespace VirtualChannelAgent
