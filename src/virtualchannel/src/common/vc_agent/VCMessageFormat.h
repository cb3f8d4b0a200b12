// Byte layout of the channel messages exchanged with the peer agent.
//
// A message is a 20-byte header followed by its blocks back to back; every
// block is a 20-byte header followed by its payload. Both headers share one
// layout. Multi-byte fields are little-endian and the headers are packed, so
// the 32-bit length field starts at byte 5, unaligned: fields are always
// assembled byte by byte, never read through a cast pointer.
#pragma once

#include <cstdint>

namespace VirtualChannelAgent {

inline constexpr std::uint32_t VC_HEADER_SIZE = 20;       // bytes in a message header and in a block header
inline constexpr std::uint32_t VC_MAGIC_OFFSET = 0;       // 16-bit magic
inline constexpr std::uint32_t VC_CHECKSUM_OFFSET = 2;    // 16-bit checksum of everything after the header
inline constexpr std::uint32_t VC_TYPE_OFFSET = 4;        // 8-bit operation code (message) or block type (block)
inline constexpr std::uint32_t VC_LENGTH_OFFSET = 5;      // 32-bit length of the whole message or block, header included
inline constexpr std::uint32_t VC_RESERVED_OFFSET = 9;    // reserved bytes: zero when built, ignored when received
inline constexpr std::uint32_t VC_RESERVED_SIZE = 11;     // number of reserved bytes
inline constexpr std::uint16_t VC_MESSAGE_MAGIC = 0xCBCB;  // magic of a message header (bytes CB CB)
inline constexpr std::uint16_t VC_BLOCK_MAGIC = 0xCDCD;    // magic of a block header (bytes CD CD)
inline constexpr std::uint32_t VC_UINT_BLOCK_SIZE = 24;   // length of a block holding one 32-bit integer
// The largest route data, the largest message of a client (64 MiB), and the
// largest whole message: that much route data and 64 KiB for the headers and
// the other blocks. The channel drops longer messages; the agent refuses them.
inline constexpr std::uint32_t VC_MAX_ROUTE_DATA_SIZE = 64u * 1024u * 1024u;
inline constexpr std::uint32_t VC_MAX_MESSAGE_SIZE = VC_MAX_ROUTE_DATA_SIZE + 64u * 1024u;

// The type byte of a block.
enum VCDataBlockType : std::uint8_t {
    UNSUPPORTED_MESSAGE_TYPE = 1,  // 32-bit integer: an operation code the sender did not support
    STREAM_NAME = 2,               // text: a stream's name
    STREAM_TYPE = 3,               // 32-bit integer: a stream's direction code
    STREAM_SIZE = 4,               // 32-bit integer: a stream's size
    ROUTE_DATA = 5,                // raw bytes: a stream payload being routed
    SUPPORTED_STREAMS = 6,         // text: stream names, each followed by "-"
    VERSION = 7,                   // text: a version string
    // Two 32-bit integers, messages then bytes: in the handshake, the room the
    // sender keeps for each stream the peer writes to it (and that it takes
    // part in flow control); in CTL_S_CREDIT, room given back. Block length 28.
    CREDIT = 8,
};
inline constexpr std::uint32_t VC_CREDIT_BLOCK_SIZE = 28;

// The operation code of a message. Code 8 is not assigned.
enum VCMessageType : std::uint8_t {
    CTL_NOOP = 0,                       // nothing to do
    CTL_MESSAGE_TYPE_NOTSUPPORTED = 1,  // answer to a message with an unknown operation code
    CTL_CONNECT = 2,                    // first step of the handshake
    CTL_CONNECT_READY = 3,              // second step of the handshake
    CTL_CONNECTED = 4,                  // last step of the handshake
    CTL_DISCONNECT = 5,                 // the sender leaves
    CTL_S_CREATE = 6,                   // announces a stream
    CTL_S_CREATED = 7,                  // confirms a stream
    CTL_S_ROUTE = 9,                    // carries a stream payload
    CTL_S_ERROR = 10,                   // reports a stream failure
    CTL_LOGFLUSH = 11,                  // asks the peer to flush its log
    // Gives the sender of a stream room again: sent only to a peer that
    // announced CREDIT in its handshake.
    CTL_S_CREDIT = 12,
};

inline constexpr std::uint8_t VC_LAST_KNOWN_TYPE = CTL_S_CREDIT;  // codes above are not known operations

namespace le {

inline std::uint16_t readU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t readU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline void writeU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeU32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

// Writes a complete 20-byte header with zero reserved bytes.
inline void writeHeader(std::uint8_t* at, std::uint16_t magic, std::uint16_t checksum, std::uint8_t type,
                        std::uint32_t length) {
    writeU16(at + VC_MAGIC_OFFSET, magic);
    writeU16(at + VC_CHECKSUM_OFFSET, checksum);
    at[VC_TYPE_OFFSET] = type;
    writeU32(at + VC_LENGTH_OFFSET, length);
    for (std::uint32_t i = 0; i < VC_RESERVED_SIZE; ++i) at[VC_RESERVED_OFFSET + i] = 0;
}

}  // namespace le
}  // namespace VirtualChannelAgent
