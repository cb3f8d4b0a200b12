// Byte-level helpers for the framing tests: hex texts, hand-made headers and
// blocks (independent of the code under test) and the framing's log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TestSupport.h"
#include "vc_agent/VCMessage.h"

namespace veltro::test::framing {

using Bytes = std::vector<std::uint8_t>;

// "CB CB 00" -> {0xCB, 0xCB, 0x00}; blanks and "|" are ignored.
Bytes hex(std::string_view text);
std::string toHex(const std::uint8_t* data, std::size_t size);
inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// Eleven zero bytes, the reserved part of every header.
inline constexpr std::string_view kReserved = "00 00 00 00 00 00 00 00 00 00 00";

Bytes le32(std::uint32_t value);
Bytes operator+(Bytes left, const Bytes& right);
Bytes text(std::string_view value);

// A 20-byte header with checksum 0 and zero reserved bytes.
Bytes rawHeader(std::uint16_t magic, std::uint8_t type, std::uint32_t length);
// A block with a correct length field and checksum 0 (never verified on receipt).
Bytes rawBlock(std::uint8_t type, const Bytes& payload);
// A message with a correct total length and checksum 0.
Bytes rawMessage(std::uint8_t operation, const Bytes& blocks = {});
// Overwrites the 32-bit little-endian value at `offset`.
Bytes patch32(Bytes bytes, std::size_t offset, std::uint32_t value);

// What serializeToArray writes into a buffer of exactly getSize() bytes.
Bytes serialize(const VirtualChannelAgent::VCMessage& message);

// The captured lines: the message alone for an error line of the
// "VirtualChannel" logger, anything else marked with its logger and level.
std::vector<std::string> framingLog(const LogCapture& capture);

}  // namespace veltro::test::framing
