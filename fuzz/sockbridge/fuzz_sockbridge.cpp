// Plays the peer's side of a SockBridge connection with arbitrary bytes.
//
// Input layout: one control byte, then what the peer "sends".
//   bit 0     the library's role: 0 listening, 1 connecting
//   bit 1     forge: replace the peer's proof (bytes 36..67 of what it sends)
//             with the right one, so that the bytes after it reach the frame
//             reader as they would after a real handshake; those bytes are
//             also read as unsealed frames that the harness seals with the
//             peer's frame key, so that the opener sees frames that open
//   bits 2..7 the size of the pieces the bytes arrive in (0: all at once)
//
// Checks whatever the bytes: the handshake takes at most the hello and the
// proof and succeeds only with the right proof; the frame reader gives the
// same frames in any chunking, in place or copied, and its frames re-framed
// are exactly a prefix of its input; a small maximum is never exceeded. No
// frame the fuzzer wrote opens; frames sealed with the right key open to
// their messages, in order, and after one altered byte nothing from the frame
// it hit on opens. The same messages packed as VSB3 records open and split to
// themselves, in order, and give back all the room they took in the send
// buffer. The bytes are also read as one opened record: taken
// only when its entries are whole and cover it exactly, and then re-encoded
// to the same bytes. The bytes are also parsed as a configuration file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "channels/SockBridge/Config.h"
#include "channels/SockBridge/FrameCodec.h"
#include "channels/SockBridge/Handshake.h"
#include "channels/SockBridge/Secret.h"
#include "channels/SockBridge/Wire.h"

using namespace VeltroVirtualChannel::sockbridge;

namespace {

#define FUZZ_CHECK(condition)                                                                           \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::fprintf(stderr, "fuzz_sockbridge: check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                                               \
        }                                                                                               \
    } while (0)

using Bytes = std::vector<std::uint8_t>;

const std::shared_ptr<const Secret>& fuzzSecret() {
    static const auto secret = std::make_shared<const Secret>(Bytes(32, 0x42));
    return secret;
}

Nonce ownNonce() {
    Nonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    return nonce;
}

// Feeds `stream` to a reader in pieces of `chunk` bytes (0: at once); large
// bodies go in place when `inPlace`.
FrameReader::Frames readFrames(const Bytes& stream, std::size_t chunk, bool inPlace, std::uint32_t max,
                               bool& failed) {
    FrameReader reader(max);
    FrameReader::Frames frames;
    std::size_t at = 0;
    const std::size_t step = chunk == 0 ? stream.size() : chunk;
    while (at < stream.size() && !reader.failed()) {
        const std::size_t take = std::min(step, stream.size() - at);
        if (inPlace && reader.bodyRemaining() > 0) {
            auto room = reader.bodyRoom(take);
            FUZZ_CHECK(!room.empty() && room.size() <= take);
            std::memcpy(room.data(), stream.data() + at, room.size());
            reader.commitBody(room.size(), frames);
            at += room.size();
        } else {
            reader.feed(stream.data() + at, take, frames);
            at += take;
        }
    }
    failed = reader.failed();
    for (const auto& frame : frames) FUZZ_CHECK(frame.size() <= max);
    if (failed) FUZZ_CHECK(reader.rejectedLength() > max);
    return frames;
}

void checkFrames(const Bytes& stream, std::size_t chunk) {
    bool failedWhole = false;
    const auto whole = readFrames(stream, 0, false, MAX_SEALED_FRAME_SIZE, failedWhole);
    // Complete frames, re-framed, are the start of the stream.
    std::size_t at = 0;
    for (const auto& frame : whole) {
        FUZZ_CHECK(at + FRAME_HEADER_SIZE + frame.size() <= stream.size());
        const auto size = static_cast<std::uint32_t>(frame.size());
        const std::uint8_t header[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
        FUZZ_CHECK(std::memcmp(stream.data() + at, header, 4) == 0);
        FUZZ_CHECK(frame.empty() || std::memcmp(stream.data() + at + 4, frame.data(), frame.size()) == 0);
        at += FRAME_HEADER_SIZE + frame.size();
    }

    bool failedChunked = false;
    FUZZ_CHECK(readFrames(stream, chunk, false, MAX_SEALED_FRAME_SIZE, failedChunked) == whole);
    FUZZ_CHECK(failedChunked == failedWhole);
    bool failedInPlace = false;
    FUZZ_CHECK(readFrames(stream, chunk, true, MAX_SEALED_FRAME_SIZE, failedInPlace) == whole);
    FUZZ_CHECK(failedInPlace == failedWhole);

    // A small maximum: the same frames up to the first one that is too long.
    bool failedSmall = false;
    const auto small = readFrames(stream, chunk, true, 64, failedSmall);
    FUZZ_CHECK(small.size() <= whole.size());
    FUZZ_CHECK(std::equal(small.begin(), small.end(), whole.begin()));
    if (!failedSmall) FUZZ_CHECK(small == whole && !failedWhole);

    // Nobody without the key makes a frame that opens.
    FrameOpener opener(AeadKey{});
    for (auto frame : whole) FUZZ_CHECK(!opener.open(frame));
}

// Opens a sealed stream as the I/O thread does; the messages of the frames
// that opened, up to the first that did not.
FrameReader::Frames openAll(const Bytes& sealed, const AeadKey& key, std::size_t chunk) {
    bool failed = false;
    auto frames = readFrames(sealed, chunk, true, MAX_SEALED_FRAME_SIZE, failed);
    FrameOpener opener(key);
    std::size_t opened = 0;
    while (opened < frames.size() && opener.open(frames[opened])) ++opened;
    for (std::size_t i = opened; i < frames.size(); ++i) FUZZ_CHECK(!opener.open(frames[i]));
    frames.resize(opened);
    return frames;
}

// `bytes` as an opened record.
void checkRecord(const Bytes& bytes) {
    std::vector<RecordEntry> entries;
    const bool taken = splitRecord(bytes.data(), bytes.size(), entries);
    FUZZ_CHECK(taken != entries.empty());
    if (!taken) return;
    FUZZ_CHECK(entries.size() <= MAX_RECORD_MESSAGES);
    Bytes again;
    for (const RecordEntry& entry : entries) {
        FUZZ_CHECK(entry.offset == again.size() + RECORD_ENTRY_HEADER_SIZE);
        FUZZ_CHECK(entry.offset + entry.size <= bytes.size());
        std::uint8_t length[RECORD_ENTRY_HEADER_SIZE];
        encodeFrameLength(entry.size, length);
        again.insert(again.end(), length, length + sizeof(length));
        again.insert(again.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.size));
    }
    FUZZ_CHECK(again == bytes);
}

// `messages` packed into VSB3 records as the sender packs them, opened and
// split again: the same messages in order. What they took in the send
// buffer comes back whole once their frames are out (the frames' `queued`),
// however many share a record, so that the buffer's count returns to 0.
void checkRecordsCarry(const FrameReader::Frames& messages, const AeadKey& key) {
    std::deque<Bytes> queued;
    std::size_t queuedBytes = 0;
    for (const auto& m : messages) {
        queued.push_back(makeOutgoing(m.data(), static_cast<std::uint32_t>(m.size())));
        queuedBytes += queued.back().size();
    }
    FrameSealer sealer(key);
    std::deque<SealedFrame> frames;
    FUZZ_CHECK(packFrames(queued, WireVersion::Records, sealer, frames));
    std::size_t given = 0;
    for (const SealedFrame& frame : frames) given += frame.queued;
    FUZZ_CHECK(given == queuedBytes);
    FrameOpener opener(key, MAX_SEALED_RECORD_SIZE);
    FrameReader::Frames out;
    std::vector<RecordEntry> entries;
    for (const SealedFrame& frame : frames) {
        Bytes body(frame.data() + FRAME_HEADER_SIZE, frame.data() + frame.size());
        FUZZ_CHECK(opener.open(body));
        FUZZ_CHECK(splitRecord(body.data(), body.size(), entries));
        FUZZ_CHECK(entries.size() == frame.messages);
        for (const RecordEntry& entry : entries)
            out.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                             body.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.size));
    }
    FUZZ_CHECK(out == messages);
}

// `plain` read as unsealed frames, sealed as the peer would seal them.
void checkSealed(const Bytes& plain, const FrameKeys& keys, std::size_t chunk) {
    bool failed = false;
    const auto messages = readFrames(plain, 0, false, MAX_FRAME_SIZE, failed);
    FrameSealer peer(keys.receive);
    FUZZ_CHECK(peer.valid());
    Bytes sealed;
    std::vector<std::size_t> ends;  // where each sealed frame ends
    for (const auto& message : messages) {
        Bytes frame = makeFrame(message.data(), static_cast<std::uint32_t>(message.size()));
        FUZZ_CHECK(peer.seal(frame));
        sealed.insert(sealed.end(), frame.begin(), frame.end());
        ends.push_back(sealed.size());
    }
    FUZZ_CHECK(openAll(sealed, keys.receive, chunk) == messages);
    checkRecordsCarry(messages, keys.receive);
    // Our own sending key is the other direction's: nothing opens with it.
    FUZZ_CHECK(openAll(sealed, keys.send, chunk).empty());
    if (sealed.empty()) return;

    // One altered byte: the frames before the one it hit still open.
    const std::size_t at = (plain.size() * 7919u + chunk) % sealed.size();
    sealed[at] ^= static_cast<std::uint8_t>(1u << (plain.size() % 8));
    const std::size_t hit = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    const auto opened = openAll(sealed, keys.receive, chunk);
    FUZZ_CHECK(opened.size() <= hit);
    FUZZ_CHECK(std::equal(opened.begin(), opened.end(), messages.begin()));
}

void checkHandshake(const std::uint8_t* data, std::size_t size, std::uint8_t control) {
    const Role role = (control & 1) != 0 ? Role::Connecting : Role::Listening;
    const bool forge = (control & 2) != 0;
    const std::size_t chunk = control >> 2;
    Bytes stream(data, data + size);
    if (forge && stream.size() >= HELLO_SIZE + PROOF_SIZE) {
        Nonce peerNonce{};
        std::memcpy(peerNonce.data(), stream.data() + 4, NONCE_SIZE);
        const Proof proof = computeProof(*fuzzSecret(), peerRole(role), peerNonce, ownNonce());
        std::memcpy(stream.data() + HELLO_SIZE, proof.data(), PROOF_SIZE);
    }

    Handshake handshake(fuzzSecret(), role, ownNonce());
    Bytes sent = handshake.takeOutput();
    FUZZ_CHECK(sent.size() == HELLO_SIZE);
    std::size_t used = 0;
    const std::size_t step = chunk == 0 ? stream.size() : chunk;
    while (used < stream.size() && !handshake.failed() && !handshake.authenticated()) {
        const std::size_t take = std::min(step, stream.size() - used);
        const std::size_t took = handshake.feed(stream.data() + used, take);
        FUZZ_CHECK(took <= take);
        used += took;
        const Bytes more = handshake.takeOutput();
        sent.insert(sent.end(), more.begin(), more.end());
        if (took < take) break;
    }
    FUZZ_CHECK(used <= HELLO_SIZE + PROOF_SIZE);
    // The own proof goes out only after a well-formed hello.
    FUZZ_CHECK(sent.size() == HELLO_SIZE || sent.size() == HELLO_SIZE + PROOF_SIZE);
    if (sent.size() > HELLO_SIZE) FUZZ_CHECK(std::memcmp(stream.data(), WIRE_MAGIC, 4) == 0);
    if (handshake.failed()) FUZZ_CHECK(!handshake.failure().empty());
    if (handshake.authenticated()) {
        FUZZ_CHECK(used == HELLO_SIZE + PROOF_SIZE);
        Nonce peerNonce{};
        std::memcpy(peerNonce.data(), stream.data() + 4, NONCE_SIZE);
        const Proof expected = computeProof(*fuzzSecret(), peerRole(role), peerNonce, ownNonce());
        FUZZ_CHECK(std::memcmp(expected.data(), stream.data() + HELLO_SIZE, PROOF_SIZE) == 0);
        const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(used), stream.end());
        checkFrames(rest, chunk);
        if (forge) checkSealed(rest, handshake.frameKeys(), chunk);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    checkHandshake(data + 1, size - 1, data[0]);
    // The same bytes straight into the frame reader, as after a handshake.
    checkFrames(Bytes(data + 1, data + size), data[0] >> 2);
    checkRecord(Bytes(data + 1, data + size));

    const auto config = parseConfig(std::string_view(reinterpret_cast<const char*>(data), size), "/cfg", "fuzz");
    FUZZ_CHECK(config.config.has_value() != !config.error.empty());
    if (config.config) {
        FUZZ_CHECK(config.config->mode == Config::Mode::Listen || config.config->port != 0);
        FUZZ_CHECK(!config.config->secretPath.empty());
    }
    return 0;
}
