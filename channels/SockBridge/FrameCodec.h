// The frame codec, free of sockets: the frame header, the splitting of a
// received byte stream into frames (FrameReader), and the sealing of frames to
// their connection and direction (FrameSealer, FrameOpener). Wire.h has the
// layout.
//
// Contract: a sender copies each message once, into a buffer with room for
// the headers and the tag (makeOutgoing, any thread); packFrames turns the
// queued buffers into frames of the connection's version (VSB2: one message
// each; VSB3: records, small messages sharing one) and seals them in the order
// they go out with its direction's FrameSealer. A receiver feeds the bytes to a
// FrameReader and opens each frame it gives, in order, with its direction's
// FrameOpener; a frame that does not open ends the connection, and neither it
// nor any later frame is delivered. In VSB3 each opened body is a record that
// splitRecord checks whole before any of its messages is handed on. Each
// sealer and opener belongs to one direction of one connection and is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Crypto.h"
#include "Wire.h"
#include "channels/common/FrameReader.h"

namespace VeltroVirtualChannel::sockbridge {

// The 4-byte little-endian length that starts a frame.
using channels::decodeFrameLength;
using channels::encodeFrameLength;

// A VSB2 frame of `size` message bytes (at most MAX_FRAME_SIZE) ready for
// sealing: its header (announcing the sealed length), the message, room for
// the tag.
std::vector<std::uint8_t> makeFrame(const std::uint8_t* data, std::uint32_t size);

// Room before a queued message: a frame header and a record entry's length.
inline constexpr std::size_t OUTGOING_HEAD_ROOM = FRAME_HEADER_SIZE + RECORD_ENTRY_HEADER_SIZE;
// A message of `size` bytes (at most MAX_FRAME_SIZE) queued for either
// version: OUTGOING_HEAD_ROOM bytes, the message, room for the tag. Sealed
// where it lies unless it shares a record.
std::vector<std::uint8_t> makeOutgoing(const std::uint8_t* data, std::uint32_t size);

// The nonce of the frame with `counter`: four zero bytes, then the counter
// big-endian.
AeadNonce frameNonce(std::uint64_t counter);

// Seals the frames of one direction: AES-256-GCM under that direction's key,
// the frame counter as nonce and the header as additional data.
class FrameSealer {
public:
    explicit FrameSealer(const AeadKey& key) : cipher_(key) {}
    bool valid() const { return cipher_.valid(); }
    // Seals a frame in place with the next counter: `size` bytes at `frame`,
    // its header, its body and room for the tag. False when the system failed
    // or the counter would repeat: the frame must not go out and the
    // connection must close.
    bool seal(std::uint8_t* frame, std::size_t size);
    bool seal(std::vector<std::uint8_t>& frame) { return seal(frame.data(), frame.size()); }
    std::uint64_t sealed() const { return counter_; }

private:
    Aes256Gcm cipher_;
    std::uint64_t counter_ = 0;
};

// Opens the frames of one direction, expecting the counters in order from 0.
class FrameOpener {
public:
    explicit FrameOpener(const AeadKey& key, std::uint32_t maxSealedSize = MAX_SEALED_FRAME_SIZE)
        : cipher_(key), maxSealedSize_(maxSealedSize) {}
    bool valid() const { return cipher_.valid(); }
    // Opens a frame's body as FrameReader gives it (ciphertext, then tag) in
    // place, leaving the message. False when it does not open (altered,
    // replayed, reordered, cut short, sealed with another key, or the counter
    // ran out); the opener then refuses every later frame too.
    bool open(std::vector<std::uint8_t>& body);
    // The same for the `size` bytes at `body`; the message is the first
    // `size` - SEAL_TAG_SIZE of them.
    bool open(std::uint8_t* body, std::size_t size);

private:
    Aes256Gcm cipher_;
    std::uint32_t maxSealedSize_;
    std::uint64_t counter_ = 0;
    bool failed_ = false;
};

// A sealed frame on its way out: bytes [start, end) of `bytes` go on the wire.
struct SealedFrame {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    std::size_t queued = 0;        // the bytes of queued messages it stands for
    std::uint32_t messages = 0;    // the messages it carries
    const std::uint8_t* data() const { return bytes.data() + start; }
    std::size_t size() const { return bytes.size() - start; }
};

// Takes every buffer from `queued` (makeOutgoing, oldest first) and appends
// its frames, sealed in order, to `out`. VSB2: one frame a message. VSB3:
// consecutive messages of up to RECORD_SHARE_MAX_MESSAGE bytes share a record
// of up to RECORD_BATCH_SIZE bytes and MAX_RECORD_MESSAGES messages; any other
// message is a record of its own, sealed in its buffer. False when sealing
// failed: the connection must close, and nothing from the last frame in `out`
// (the one that failed) may go out.
bool packFrames(std::deque<std::vector<std::uint8_t>>& queued, WireVersion version, FrameSealer& sealer,
                std::deque<SealedFrame>& out);

// Where one message of a record lies.
struct RecordEntry {
    std::size_t offset = 0;
    std::uint32_t size = 0;
};
// Checks a whole opened record and lists its messages in `entries` (emptied
// first). False, listing none, when it is malformed: empty, an entry cut
// short, a length beyond the record's end, or more than MAX_RECORD_MESSAGES.
bool splitRecord(const std::uint8_t* record, std::size_t size, std::vector<RecordEntry>& entries);

// Splits a received byte stream into frames (channels/common/FrameReader.h),
// refusing lengths above `maxFrameSize` before setting memory aside.
class FrameReader : public channels::FrameReader {
public:
    explicit FrameReader(std::uint32_t maxFrameSize = MAX_SEALED_FRAME_SIZE) : channels::FrameReader(maxFrameSize) {}
};

}  // namespace VeltroVirtualChannel::sockbridge
