/*
 * Lays out messages as length-prefixed frames, seals them, and on the receiving side opens them
 * and splits records into messages. makeOutgoing() leaves room around a message before its wire
 * version matters; packFrames() later fills that room or copies several small messages into one
 * record, then seals each frame in queue order. Sealer and opener each count their frames and
 * derive the nonce from the count, so frames must be opened in the order they were sealed.
 */
#include "FrameCodec.h"

#include <algorithm>
#include <limits>

namespace VeltroVirtualChannel::sockbridge {

namespace {

// `head` bytes, the message, room for the tag. Appended rather than sized up
// front: only the rooms are filled with zeros, not the message's bytes, which
// are about to be copied over them.
std::vector<std::uint8_t> withRoom(const std::uint8_t* data, std::uint32_t size, std::size_t head) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(head + size + SEAL_TAG_SIZE);
    buffer.resize(head);
    // `data` may be null for an empty message, as it is not touched when size is 0.
    if (size > 0) buffer.insert(buffer.end(), data, data + size);
    buffer.resize(buffer.size() + SEAL_TAG_SIZE);
    return buffer;
}

}  // namespace

std::vector<std::uint8_t> makeFrame(const std::uint8_t* data, std::uint32_t size) {
    std::vector<std::uint8_t> frame = withRoom(data, size, FRAME_HEADER_SIZE);
    // The length counts the message and the tag but not the header itself. It must be in place
    // before sealing, because the tag covers the header too.
    encodeFrameLength(static_cast<std::uint32_t>(size + SEAL_TAG_SIZE), frame.data());
    return frame;
}

// No length is written yet: packFrames() does that once it knows the wire version and whether the
// message shares a record.
std::vector<std::uint8_t> makeOutgoing(const std::uint8_t* data, std::uint32_t size) {
    return withRoom(data, size, OUTGOING_HEAD_ROOM);
}

// The counter fills the last eight bytes, highest byte first, and the leading four stay zero: 258
// puts 1 in the last byte but one and 2 in the last.
AeadNonce frameNonce(std::uint64_t counter) {
    AeadNonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[AEAD_NONCE_SIZE - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// Expects the length already written at `frame` and the last SEAL_TAG_SIZE bytes free for the tag.
// The counter stops at its maximum instead of wrapping, since a nonce used twice under one key
// breaks GCM.
bool FrameSealer::seal(std::uint8_t* frame, std::size_t size) {
    if (size < FRAME_HEADER_SIZE + SEAL_TAG_SIZE || counter_ == std::numeric_limits<std::uint64_t>::max())
        return false;
    const std::size_t messageSize = size - FRAME_HEADER_SIZE - SEAL_TAG_SIZE;
    std::uint8_t* message = frame + FRAME_HEADER_SIZE;
    if (!cipher_.seal(frameNonce(counter_), frame, FRAME_HEADER_SIZE, message, messageSize, message + messageSize))
        return false;
    ++counter_;
    return true;
}

bool FrameOpener::open(std::vector<std::uint8_t>& body) {
    if (!open(body.data(), body.size())) return false;
    body.resize(body.size() - SEAL_TAG_SIZE);
    return true;
}

// `body` is what follows the length field: sealed message, then tag. After success the message is
// the first size - SEAL_TAG_SIZE bytes. Any failure sets failed_, and every later call then fails
// too, as a lost or altered frame leaves the stream unusable.
bool FrameOpener::open(std::uint8_t* body, std::size_t size) {
    if (failed_ || size < SEAL_TAG_SIZE || size > maxSealedSize_ ||
        counter_ == std::numeric_limits<std::uint64_t>::max()) {
        failed_ = true;
        return false;
    }
    // The header is rebuilt from the size received, so a length that differs from the sealed one
    // fails the tag check.
    std::uint8_t header[FRAME_HEADER_SIZE];
    encodeFrameLength(static_cast<std::uint32_t>(size), header);
    const std::size_t messageSize = size - SEAL_TAG_SIZE;
    if (!cipher_.open(frameNonce(counter_), header, FRAME_HEADER_SIZE, body, messageSize, body + messageSize)) {
        failed_ = true;
        return false;
    }
    ++counter_;
    return true;
}

namespace {

// Only for buffers laid out by makeOutgoing(); a shorter one would make the unsigned subtraction
// wrap.
std::size_t messageSizeOf(const std::vector<std::uint8_t>& outgoing) {
    return outgoing.size() - OUTGOING_HEAD_ROOM - SEAL_TAG_SIZE;
}

// A message alone in its buffer: its frame (VSB2) or its record (VSB3) is
// laid out in the head room, so that the message is sealed where it lies.
SealedFrame frameInPlace(std::vector<std::uint8_t>&& outgoing, WireVersion version) {
    const auto size = static_cast<std::uint32_t>(messageSizeOf(outgoing));
    SealedFrame frame;
    frame.queued = outgoing.size();
    frame.messages = 1;
    if (version == WireVersion::Records) {
        encodeFrameLength(static_cast<std::uint32_t>(RECORD_ENTRY_HEADER_SIZE + size + SEAL_TAG_SIZE), outgoing.data());
        encodeFrameLength(size, outgoing.data() + FRAME_HEADER_SIZE);
    } else {
        // A VSB2 frame has no entry header, so it starts that much later and its length field lies
        // directly before the message.
        frame.start = RECORD_ENTRY_HEADER_SIZE;
        encodeFrameLength(static_cast<std::uint32_t>(size + SEAL_TAG_SIZE), outgoing.data() + frame.start);
    }
    frame.bytes = std::move(outgoing);
    return frame;
}

bool mayShare(const std::vector<std::uint8_t>& outgoing) {
    return messageSizeOf(outgoing) <= RECORD_SHARE_MAX_MESSAGE;
}

}  // namespace

// Empties `queued` into `out` without changing the order. With two small messages, a large one and
// a small one, the first two share a record if they fit the batch, and the others go alone. On
// false, the last frame in `out` is not sealed and must not be sent, and its messages have already
// left `queued`.
bool packFrames(std::deque<std::vector<std::uint8_t>>& queued, WireVersion version, FrameSealer& sealer,
                std::deque<SealedFrame>& out) {
    while (!queued.empty()) {
        // How many of the next messages share a record, and its size.
        std::size_t count = 0;
        std::size_t recordSize = 0;
        if (version == WireVersion::Records) {
            while (count < queued.size() && count < MAX_RECORD_MESSAGES && mayShare(queued[count])) {
                const std::size_t entry = RECORD_ENTRY_HEADER_SIZE + messageSizeOf(queued[count]);
                if (count > 0 && recordSize + entry > RECORD_BATCH_SIZE) break;
                recordSize += entry;
                ++count;
            }
        }
        // Zero (VSB2, or a message too large to share) and one both take the path without a copy,
        // so each round removes at least one message.
        if (count <= 1) {
            out.push_back(frameInPlace(std::move(queued.front()), version));
            queued.pop_front();
        } else {
            SealedFrame frame;
            frame.messages = static_cast<std::uint32_t>(count);
            frame.bytes.resize(FRAME_HEADER_SIZE);
            // Reserves the exact final size, so neither the messages nor the tag room cause a
            // reallocation.
            frame.bytes.reserve(FRAME_HEADER_SIZE + recordSize + SEAL_TAG_SIZE);
            encodeFrameLength(static_cast<std::uint32_t>(recordSize + SEAL_TAG_SIZE), frame.bytes.data());
            for (std::size_t i = 0; i < count; ++i) {
                const std::vector<std::uint8_t>& message = queued.front();
                // Counts the whole queued buffer with its rooms, as frameInPlace() does, not just
                // the message.
                frame.queued += message.size();
                const auto size = static_cast<std::uint32_t>(messageSizeOf(message));
                std::uint8_t length[RECORD_ENTRY_HEADER_SIZE];
                encodeFrameLength(size, length);
                frame.bytes.insert(frame.bytes.end(), length, length + sizeof(length));
                const auto first = message.begin() + static_cast<std::ptrdiff_t>(OUTGOING_HEAD_ROOM);
                frame.bytes.insert(frame.bytes.end(), first, first + size);
                queued.pop_front();
            }
            frame.bytes.resize(frame.bytes.size() + SEAL_TAG_SIZE);
            out.push_back(std::move(frame));
        }
        SealedFrame& last = out.back();
        if (!sealer.seal(last.bytes.data() + last.start, last.size())) return false;
    }
    return true;
}

// Yields offsets into `record`, not copies, so the entries are of use only while the record is
// kept. An empty record is refused, an empty message is accepted, and one bad entry discards them
// all.
bool splitRecord(const std::uint8_t* record, std::size_t size, std::vector<RecordEntry>& entries) {
    entries.clear();
    std::size_t at = 0;
    bool whole = size > 0;
    while (whole && at < size) {
        const std::size_t left = size - at;
        const std::uint32_t length = left < RECORD_ENTRY_HEADER_SIZE ? 0 : decodeFrameLength(record + at);
        // Compares the length with what is left rather than adding it to `at`, so a huge value
        // cannot overflow: an entry that claims 10 bytes with 6 after its header is refused.
        whole = left >= RECORD_ENTRY_HEADER_SIZE && length <= left - RECORD_ENTRY_HEADER_SIZE &&
                entries.size() < MAX_RECORD_MESSAGES;
        if (!whole) break;
        entries.push_back({at + RECORD_ENTRY_HEADER_SIZE, length});
        at += RECORD_ENTRY_HEADER_SIZE + length;
    }
    if (!whole) {
        entries.clear();
        return false;
    }
    return true;
}

}  // namespace VeltroVirtualChannel::sockbridge
