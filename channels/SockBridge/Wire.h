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

// Records (wire version VSB3). The hello still starts with "VSB2", so that an
// older side accepts it; a side that reads records ends its nonce with these 8
// bytes (the other 24 stay random). Both nonces so marked: the frames of the
// connection are records, and the frame keys are expanded with the VSB3
// labels, so that two sides that disagree cannot open each other's frames.
// The proofs cover both nonces: nobody without the secret can remove a mark.
inline constexpr std::uint8_t RECORDS_MARK[8] = {'V', 'S', 'B', '3', ' ', 'r', 'e', 'c'};
inline constexpr char RECORDS_KEY_LABEL_FROM_CONNECTING[] = "VSB3 key C to S";
inline constexpr char RECORDS_KEY_LABEL_FROM_LISTENING[] = "VSB3 key S to C";

enum class WireVersion : std::uint8_t {
    Frames = 2,   // VSB2: one message per frame
    Records = 3,  // VSB3: one or more whole messages per frame
};

// A record (the opened body of a VSB3 frame) is one or more entries, each a
// 4-byte little-endian message length, then the message; nothing after the
// last entry.
inline constexpr std::size_t RECORD_ENTRY_HEADER_SIZE = 4;
// The most messages in one record.
inline constexpr std::size_t MAX_RECORD_MESSAGES = 4096;
// The largest record: one message of the maximum size and its length.
inline constexpr std::uint32_t MAX_RECORD_SIZE = MAX_FRAME_SIZE + RECORD_ENTRY_HEADER_SIZE;
// The largest length a VSB3 frame header may announce.
inline constexpr std::uint32_t MAX_SEALED_RECORD_SIZE = MAX_RECORD_SIZE + SEAL_TAG_SIZE;
// The largest length a frame header of `version` may announce.
inline constexpr std::uint32_t maxSealedSize(WireVersion version) {
    return version == WireVersion::Records ? MAX_SEALED_RECORD_SIZE : MAX_SEALED_FRAME_SIZE;
}
// What a sender puts together: messages of up to this size share a record as
// long as the record holds at most RECORD_BATCH_SIZE bytes; larger ones go
// alone, sealed where they lie.
inline constexpr std::size_t RECORD_SHARE_MAX_MESSAGE = 16u * 1024u;
inline constexpr std::size_t RECORD_BATCH_SIZE = 256u * 1024u;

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
