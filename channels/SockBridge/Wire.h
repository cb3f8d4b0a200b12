// The SockBridge wire format: the constants that both ends of a connection
// share. README.md in this folder describes the format for implementers of a
// peer in another language.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VeltroVirtualChannel::sockbridge {

// Every hello starts with these four bytes.
inline constexpr std::uint8_t WIRE_MAGIC[4] = {'V', 'S', 'B', '2'};
inline constexpr std::size_t NONCE_SIZE = 32;
inline constexpr std::size_t HELLO_SIZE = sizeof(WIRE_MAGIC) + NONCE_SIZE;  // 36
inline constexpr std::size_t PROOF_SIZE = 32;                               // HMAC-SHA256
// The text that starts the proof's HMAC input (10 bytes, no terminator).
inline constexpr char PROOF_LABEL[] = "VSB2 proof";
inline constexpr std::size_t PROOF_LABEL_SIZE = sizeof(PROOF_LABEL) - 1;

// The frame keys: HKDF-SHA256 with salt = connecting side's nonce || listening
// side's nonce and the secret as input, expanded with one of these labels (no
// terminator) into 32 bytes: the AES-256-GCM key of one direction.
inline constexpr char KEY_LABEL_FROM_CONNECTING[] = "VSB2 key C to S";
inline constexpr char KEY_LABEL_FROM_LISTENING[] = "VSB2 key S to C";

// A frame is a 4-byte little-endian length followed by that many bytes: the
// message encrypted with AES-256-GCM, then the 16-byte tag. The four length
// bytes are the additional authenticated data; the 12-byte nonce is four zero
// bytes and the sender's frame counter (from 0, one per frame, big-endian).
inline constexpr std::size_t FRAME_HEADER_SIZE = 4;
inline constexpr std::size_t SEAL_TAG_SIZE = 16;
// The largest message either side accepts: 64 MiB for a message's payload and
// 64 KiB for its headers and name blocks.
inline constexpr std::uint32_t MAX_FRAME_SIZE = 64u * 1024u * 1024u + 64u * 1024u;
// The largest length a frame header may announce: a message of the maximum
// size and its tag. A larger one closes the connection before any memory is
// set aside for it.
inline constexpr std::uint32_t MAX_SEALED_FRAME_SIZE = MAX_FRAME_SIZE + SEAL_TAG_SIZE;

// The role byte in a proof.
enum class Role : std::uint8_t {
    Connecting = 'C',
    Listening = 'S',
};

inline constexpr Role peerRole(Role own) { return own == Role::Connecting ? Role::Listening : Role::Connecting; }

// The secret's size limits, in bytes.
inline constexpr std::size_t SECRET_MIN_SIZE = 32;
inline constexpr std::size_t SECRET_MAX_SIZE = 4096;

}  // namespace VeltroVirtualChannel::sockbridge
