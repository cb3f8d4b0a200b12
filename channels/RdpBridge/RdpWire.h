// The RdpBridge wire: the frames that both ends of an RDP link (the host's
// channel object, the client's plug-in, the endpoint's channel object) share,
// written once. README.md in this folder describes them for implementers of
// another end. Numbers are little-endian.
//
//   frame  = u32 length (the bytes after it: type and body), u8 type, body
//   HELLO  = "VRD1", u16 version, u16 flags, u32 window, u8 n, n bytes client
//            name, u8 m, m bytes agent version
//   DATA   = u8 flags (FIRST, LAST), u32 total message size when FIRST, piece
//   CREDIT = u32 room given back, in bytes of DATA frames (their lengths)
//   PING   = u64 token;  PONG = u64 token, as the PING carried it
//   REFUSED= u8 n, n bytes of printable ASCII
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace VeltroVirtualChannel::rdpbridge {

using namespace std::chrono_literals;

// The name of the dynamic virtual channel.
inline constexpr const char* CHANNEL_NAME = "VELTRORV";

inline constexpr std::size_t LENGTH_SIZE = 4;
// The largest length a frame header may announce: a DATA frame carrying a
// whole piece fits, with room to spare for its header.
inline constexpr std::uint32_t FRAME_MAX = 65600;

enum class FrameType : std::uint8_t {
    Hello = 1,
    Data = 2,
    Credit = 3,
    Ping = 4,
    Pong = 5,
    Refused = 6,
};
inline constexpr bool knownFrameType(std::uint8_t type) { return type >= 1 && type <= 6; }

// HELLO.
inline constexpr std::uint8_t HELLO_MAGIC[4] = {'V', 'R', 'D', '1'};
inline constexpr std::uint16_t WIRE_VERSION = 1;
inline constexpr std::uint16_t HELLO_FLAG_SEALED = 1;  // reserved: sealing inside the link
// The bytes of DATA frames one side accepts before it gives room back.
inline constexpr std::uint32_t WINDOW_MIN = 64u * 1024u;
inline constexpr std::uint32_t WINDOW_MAX = 64u * 1024u * 1024u;
inline constexpr std::size_t CLIENT_NAME_MAX = 32;    // 1 to 32 of A-Z a-z 0-9 _ . -
inline constexpr std::size_t AGENT_VERSION_MAX = 32;  // 0 to 32 printable ASCII bytes

// DATA.
inline constexpr std::uint8_t DATA_FIRST = 1;
inline constexpr std::uint8_t DATA_LAST = 2;
inline constexpr std::size_t DATA_FLAGS_SIZE = 1;
inline constexpr std::size_t DATA_TOTAL_SIZE = 4;  // present with FIRST
// A sender cuts its messages into pieces of this size; a receiver accepts no
// larger piece.
inline constexpr std::size_t PIECE_MAX = 64u * 1024u;
// The largest message: the agent's largest payload and its headers.
inline constexpr std::uint32_t MESSAGE_MAX = 64u * 1024u * 1024u + 64u * 1024u;

// REFUSED.
inline constexpr std::size_t REFUSED_TEXT_MAX = 200;

// Liveness: a side that received nothing for PING_AFTER sends PING; nothing
// received for SILENCE_LIMIT takes the link down.
inline constexpr std::chrono::milliseconds PING_AFTER = 500ms;
inline constexpr std::chrono::milliseconds SILENCE_LIMIT = 2000ms;

}  // namespace VeltroVirtualChannel::rdpbridge
