// The parts of SockBridge that need no socket, the same on every system: frame
// splitting, the handshake state machine with the documented proofs and frame
// keys, sealing and opening frames against the documented test vector, and the
// configuration parser. (Who may read the secret and the configuration is the
// system's business: posix/test_sockbridge_posix.cpp and
// win32/test_sockbridge_win32.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "channels/SockBridge/Config.h"
#include "channels/SockBridge/FrameCodec.h"
#include "channels/SockBridge/Handshake.h"
#include "channels/SockBridge/Secret.h"
#include "tests/support/TestSupport.h"

using namespace VeltroVirtualChannel::sockbridge;
using veltro::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte is the low 8 bits of one draw from random_device, so nothing is seeded and the secrets
// made here differ from run to run. Tests that compare against fixed bytes use vectorSecret()
// instead.
Bytes randomBytes(std::size_t count) {
    std::random_device device;
    Bytes bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    return bytes;
}

// Takes the characters as they are, without a terminating zero: "hello" gives 5 bytes.
Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `length` as 4 little-endian bytes, then `message`.
Bytes withLength(std::uint32_t length, const Bytes& message) {
    // Sized once and filled in place: growing a 4-byte vector by insert()
    // makes GCC 12 at -O3 report a false array-bounds warning.
    Bytes out(4 + message.size());
    // Lowest byte first: 17 becomes 11 00 00 00. `length` is not compared with message.size(), and
    // the malformed records in SplitTakesOnlyWholeRecords depend on being able to state a wrong
    // one.
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

// A frame as documented, written here by hand: 4-byte little-endian length,
// then the bytes. (A record's entry has the same layout.)
Bytes frame(const Bytes& message) { return withLength(static_cast<std::uint32_t>(message.size()), message); }

// Byte i is seed + 7 * i modulo 256, so pattern(5, 3) is 3, 10, 17, 24, 31. As 7 is odd, the
// sequence repeats only after 256 bytes, and a piece that is lost, doubled or shifted by less than
// that shows up in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Reads two digits per byte, so "1f" gives 31. A last digit without a partner is ignored, and the
// test `i + 1 < text.size()` also holds for an empty text, where size() - 1 would wrap around.
Bytes hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// --- FrameReader ------------------------------------------------------------

TEST(FrameReaderTest, SplitsFramesWhateverTheChunking) {
    // An empty message comes first, so a frame that ends with its own header is covered, and the
    // small frame after the large one shows that the reader finds the next header again. With 5
    // headers the stream is 20 + 200009 = 200029 bytes long.
    const std::vector<Bytes> sent{pattern(0, 1), pattern(1, 2), pattern(5, 3), pattern(200000, 4), pattern(3, 5)};
    Bytes stream;
    for (const auto& message : sent) {
        const Bytes framed = frame(message);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // 1 and 3 cut through headers, 4 is exactly a header, 7 drifts across the frame borders, 65536
    // takes the first three frames and part of the large body in one feed, and stream.size()
    // brings everything at once.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7},
                                    std::size_t{65536}, stream.size()}) {
        // The same stream goes through feed() alone and then through feed() mixed with bodyRoom()
        // and commitBody(); both ways have to give the same frames.
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + (inPlace ? ", large bodies in place" : ""));
            FrameReader reader;
            FrameReader::Frames frames;
            std::size_t at = 0;
            while (at < stream.size()) {
                // The last piece is usually shorter than `chunk`; without min() the feed would
                // read past the end of the stream.
                const std::size_t take = std::min(chunk, stream.size() - at);
                // bodyRemaining() is known once a header has been fed, so headers always go
                // through feed(). Of the messages here only the one of 200000 bytes reaches 1024,
                // and its last bytes, fewer than 1024, go through feed() again: both ways have to
                // work within one body.
                if (inPlace && reader.bodyRemaining() >= 1024) {
                    // As the I/O thread does for large bodies.
                    auto room = reader.bodyRoom(take);
                    // The room may be smaller than `take`, so its own size decides how much is
                    // copied, committed and skipped in the stream. It must not be larger than
                    // `take`, or the copy would run past the stream.
                    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
                    reader.commitBody(room.size(), frames);
                    at += room.size();
                } else {
                    ASSERT_TRUE(reader.feed(stream.data() + at, take, frames));
                    at += take;
                }
            }
            EXPECT_EQ(frames, sent);
            // No body is left half read: the stream ends exactly where its last frame does.
            EXPECT_EQ(reader.bodyRemaining(), 0u);
        }
    }
}

TEST(FrameReaderTest, RefusesLengthsAboveTheMaximumBeforeTakingMemory) {
    FrameReader::Frames frames;
    // The limit is inclusive: with 16, a message of 16 bytes passes and one of 17 is refused.
    FrameReader small(16);
    const Bytes atLimit = frame(pattern(16, 9));
    ASSERT_TRUE(small.feed(atLimit.data(), atLimit.size(), frames));
    ASSERT_EQ(frames.size(), 1u);

    const Bytes over = frame(pattern(17, 9));
    EXPECT_FALSE(small.feed(over.data(), over.size(), frames));
    EXPECT_TRUE(small.failed());
    EXPECT_EQ(small.rejectedLength(), 17u);
    // A refusal is final. The same frame that was accepted above is now turned away, because after
    // a refused length the reader cannot know where the next frame starts, and `frames` keeps its
    // one message.
    EXPECT_FALSE(small.feed(atLimit.data(), atLimit.size(), frames));
    EXPECT_EQ(frames.size(), 1u);

    // At the real maximum: accepted, and a header alone pins no memory.
    FrameReader reader;
    const std::uint32_t max = MAX_SEALED_FRAME_SIZE;
    // The header is followed by a single body byte, 0xAB, so the reader is already inside the body
    // and expects one byte less than the maximum.
    const Bytes header{static_cast<std::uint8_t>(max), static_cast<std::uint8_t>(max >> 8),
                       static_cast<std::uint8_t>(max >> 16), static_cast<std::uint8_t>(max >> 24), 0xAB};
    EXPECT_TRUE(reader.feed(header.data(), header.size(), frames));
    EXPECT_EQ(reader.bodyRemaining(), MAX_SEALED_FRAME_SIZE - 1u);
    // What the reader holds must follow the bytes that have arrived, not the length that was
    // announced: 5 bytes may not make it reserve a whole frame of the maximum size.
    EXPECT_LE(reader.heldBytes(), 64u * 1024u);

    // The first length above the maximum, and the largest one a header can state. The latter would
    // wrap in 32-bit arithmetic: 0xFFFFFFFF + 4 is 3, which would look like a small frame.
    for (const std::uint32_t length : {MAX_SEALED_FRAME_SIZE + 1u, 0xFFFFFFFFu}) {
        FrameReader fresh;
        const Bytes bad{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
        EXPECT_FALSE(fresh.feed(bad.data(), bad.size(), frames));
        EXPECT_EQ(fresh.rejectedLength(), length);
        // The refusal has to come from the header alone, before any buffer for the body exists.
        EXPECT_EQ(fresh.heldBytes(), 0u);
    }
}

// --- Handshake --------------------------------------------------------------

std::shared_ptr<const Secret> makeSecret(const Bytes& bytes) { return std::make_shared<const Secret>(bytes); }

// Consecutive bytes from `first` on: makeNonce(1) is 1 to 32 and makeNonce(100) is 100 to 131. The
// two sides of a handshake need different values, since a peer that repeats our nonce is refused.
Nonce makeNonce(std::uint8_t first) {
    Nonce nonce{};
    std::iota(nonce.begin(), nonce.end(), first);
    return nonce;
}

// The documented test vectors' secret: the 32 bytes 00 01 ... 1f.
std::shared_ptr<const Secret> vectorSecret() {
    // These bytes are fixed because the expected proofs, keys and frames below were computed from
    // them; changing one invalidates all of those vectors.
    Bytes key(32);
    std::iota(key.begin(), key.end(), 0);
    return makeSecret(key);
}

// Moves each side's output to the other, `chunk` bytes per feed, until
// neither has anything left to say.
void exchange(Handshake& a, Handshake& b, std::size_t chunk) {
    // Input waiting for each side. A round takes the output of both before it feeds either, so an
    // answer produced while feeding is delivered in the next round. Ten rounds bound the loop, so
    // that sides which never fall silent make a test fail instead of hang.
    Bytes toA;
    Bytes toB;
    for (int round = 0; round < 10; ++round) {
        const Bytes outA = a.takeOutput();
        const Bytes outB = b.takeOutput();
        toB.insert(toB.end(), outA.begin(), outA.end());
        toA.insert(toA.end(), outB.begin(), outB.end());
        if (toA.empty() && toB.empty()) return;
        for (auto [side, input] : {std::pair{&a, &toA}, std::pair{&b, &toB}}) {
            std::size_t at = 0;
            while (at < input->size()) {
                const std::size_t take = std::min(chunk, input->size() - at);
                const std::size_t used = side->feed(input->data() + at, take);
                at += used;
                // A side that takes less than it was offered has finished or failed. Stopping here
                // is needed, since a feed() that returns 0 would never advance `at`; what was not
                // taken is dropped by the clear() below.
                if (used < take) break;
            }
            input->clear();
        }
    }
}

TEST(HandshakeTest, MatchingSecretsAuthenticateBothSides) {
    const auto secret = makeSecret(randomBytes(32));
    // A side sends 68 bytes in all, a hello of 36 and a proof of 32. 1 and 5 cut both into pieces,
    // 36 fits the hello exactly, and 1000 hands over whatever is there in one feed.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{36}, std::size_t{1000}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Handshake connecting(secret, Role::Connecting, makeNonce(1));
        Handshake listening(secret, Role::Listening, makeNonce(100));
        exchange(connecting, listening, chunk);
        EXPECT_TRUE(connecting.authenticated()) << connecting.failure();
        EXPECT_TRUE(listening.authenticated()) << listening.failure();
    }
}

TEST(HandshakeTest, TakesNothingAfterThePeersProof) {
    const auto secret = makeSecret(randomBytes(32));
    Handshake connecting(secret, Role::Connecting, makeNonce(1));
    Handshake listening(secret, Role::Listening, makeNonce(100));
    // Driven by hand instead of with exchange(), because the number of bytes each feed() takes is
    // what is being tested.
    Bytes helloC = connecting.takeOutput();
    listening.feed(helloC.data(), helloC.size());
    const Bytes fromListener = listening.takeOutput();  // hello and proof
    // 36 bytes of hello and 32 of proof arrive together and are both taken by one call.
    ASSERT_EQ(connecting.feed(fromListener.data(), fromListener.size()), 68u);
    Bytes proofAndFrames = connecting.takeOutput();
    ASSERT_EQ(proofAndFrames.size(), 32u);
    // A frame may follow the proof in the same read: here a length of 1 and the byte 'x', 37 bytes
    // in total. The handshake takes 32 and leaves 5, which belong to the frame reader; swallowing
    // them would lose the first frame.
    proofAndFrames.insert(proofAndFrames.end(), {1, 0, 0, 0, 'x'});
    EXPECT_EQ(listening.feed(proofAndFrames.data(), proofAndFrames.size()), 32u);
    EXPECT_TRUE(listening.authenticated());
    EXPECT_TRUE(connecting.authenticated());
}

// Every byte of a proof counts: one wrong only in its last byte fails, in
// either direction.
TEST(HandshakeTest, AProofWrongOnlyInItsLastByteFails) {
    const auto secret = makeSecret(randomBytes(32));
    // One direction per pass, with new handshakes each time, as a failed one cannot be used again.
    for (const bool fromListener : {true, false}) {
        SCOPED_TRACE(fromListener ? "the listener's proof" : "the connecting side's proof");
        Handshake connecting(secret, Role::Connecting, makeNonce(1));
        Handshake listening(secret, Role::Listening, makeNonce(100));
        Bytes helloC = connecting.takeOutput();
        listening.feed(helloC.data(), helloC.size());
        Bytes helloAndProof = listening.takeOutput();
        ASSERT_EQ(helloAndProof.size(), HELLO_SIZE + PROOF_SIZE);
        // One flipped bit in the last byte: a comparison that stops early or covers fewer than all
        // 32 bytes would let it through.
        if (fromListener) helloAndProof.back() ^= 0x01;
        connecting.feed(helloAndProof.data(), helloAndProof.size());
        Bytes proof = connecting.takeOutput();
        // In this pass the connecting side has refused, so there is no valid proof to pass on and
        // the listener is not looked at. In the other pass its proof is altered below, on the way
        // to the listener.
        if (fromListener) {
            EXPECT_TRUE(connecting.failed());
            EXPECT_NE(connecting.failure().find("proof does not match"), std::string::npos) << connecting.failure();
            EXPECT_FALSE(connecting.authenticated());
            continue;
        }
        ASSERT_EQ(proof.size(), PROOF_SIZE);
        proof.back() ^= 0x01;
        listening.feed(proof.data(), proof.size());
        EXPECT_TRUE(listening.failed());
        EXPECT_FALSE(listening.authenticated());
        EXPECT_NE(listening.failure().find("proof does not match"), std::string::npos) << listening.failure();
    }
}

// A test vector for implementers of a peer, also given in README.md.
TEST(HandshakeTest, ProofsMatchTheDocumentedVector) {
    const auto secret = vectorSecret();
    const Nonce connectingNonce = makeNonce(0x40);
    const Nonce listeningNonce = makeNonce(0x60);
    // The prover's own role and nonce come first, then the peer's nonce. The second call therefore
    // swaps the nonces, and the role keeps one side's proof from serving as the other's.
    const Proof c = computeProof(*secret, Role::Connecting, connectingNonce, listeningNonce);
    const Proof s = computeProof(*secret, Role::Listening, listeningNonce, connectingNonce);
    EXPECT_EQ(Bytes(c.begin(), c.end()), hex("f3d334d356dedbd4f94823c45f699bfc10413d938a1db708e2092eb6e12cf1b4"));
    EXPECT_EQ(Bytes(s.begin(), s.end()), hex("15f00567533cea6b437b030e4a24b431f2f1d418e17dd07726eb170c2cf6d7df"));
}

// The rest of the documented vector: the frame keys and the first frames,
// sealed by this system's AES-256-GCM (OpenSSL; CNG on Windows).
const Bytes VECTOR_KEY_FROM_CONNECTING = hex("339724e964b39bb94dfe3898673ca94e6810ed155238f51ecd6e51190efbe59c");
// There is one key per direction. This one is the listener's send key and the connecting side's
// receive key; the one above is the reverse.
const Bytes VECTOR_KEY_FROM_LISTENING = hex("d2dbcc91ccfef3d7500176245dce79d9d14451c8979f603eb20dd236e5897f41");

// `bytes` must hold at least key.size() bytes, since the copy takes that many without checking;
// any beyond them are ignored.
AeadKey aeadKey(const Bytes& bytes) {
    AeadKey key{};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

// Builds the frame with room for the tag and seals it in place. The sealer moves on with each
// frame, so the order of the calls decides the bytes: the same "hello" sealed twice gives two
// different frames in the vector below.
Bytes sealed(FrameSealer& sealer, const Bytes& message) {
    Bytes frame = makeFrame(message.data(), static_cast<std::uint32_t>(message.size()));
    EXPECT_TRUE(sealer.seal(frame));
    return frame;
}

TEST(SealedFramesTest, KeysAndFramesMatchTheDocumentedVector) {
    const auto secret = vectorSecret();
    Handshake connecting(secret, Role::Connecting, makeNonce(0x40));
    Handshake listening(secret, Role::Listening, makeNonce(0x60));
    exchange(connecting, listening, 1000);
    ASSERT_TRUE(connecting.authenticated() && listening.authenticated());
    const auto asBytes = [](const AeadKey& k) { return Bytes(k.begin(), k.end()); };
    // The keys cross over: what one side sends with, the other receives with. Two sides that both
    // used the same key for sending would already fail here.
    EXPECT_EQ(asBytes(connecting.frameKeys().send), VECTOR_KEY_FROM_CONNECTING);
    EXPECT_EQ(asBytes(connecting.frameKeys().receive), VECTOR_KEY_FROM_LISTENING);
    EXPECT_EQ(asBytes(listening.frameKeys().send), VECTOR_KEY_FROM_LISTENING);
    EXPECT_EQ(asBytes(listening.frameKeys().receive), VECTOR_KEY_FROM_CONNECTING);

    FrameSealer fromConnecting(connecting.frameKeys().send);
    FrameSealer fromListening(listening.frameKeys().send);
    ASSERT_TRUE(fromConnecting.valid() && fromListening.valid());
    // The two frames from the connecting side must be sealed in this order, as the expected bytes
    // depend on each frame's place in the sequence. The listener's frame has its own sealer and is
    // the first of its direction.
    const Bytes first = sealed(fromConnecting, textBytes("hello"));
    const Bytes second = sealed(fromConnecting, textBytes("hello"));
    const Bytes empty = sealed(fromListening, Bytes{});
    // The length covers message and tag: 0x15 is 21, which is 5 bytes of "hello" and a tag of 16.
    // The empty message below has 0x10, the tag alone.
    EXPECT_EQ(first, hex("150000000e0590d25b560b35500610af1952d7eb32eb35a1d2"));
    EXPECT_EQ(second, hex("15000000558b1997f7e3556099e1eb5e46bd5afdef0e0e6ca0"));
    EXPECT_EQ(empty, hex("10000000f40f30f30b67cd1b83e655e6b6366ff1"));

    // One opener per direction, kept for all its frames: atListener must see `first` before
    // `second`, as the opener counts along with the sealer.
    FrameOpener atListener(listening.frameKeys().receive);
    FrameOpener atConnecting(connecting.frameKeys().receive);
    for (auto [frame, opener, message] : {std::tuple{first, &atListener, textBytes("hello")},
                                          std::tuple{second, &atListener, textBytes("hello")},
                                          std::tuple{empty, &atConnecting, Bytes{}}}) {
        // open() takes the body without its header and turns it into the message in place, so it
        // works on a copy and the result is read from the same vector.
        Bytes body(frame.begin() + FRAME_HEADER_SIZE, frame.end());
        ASSERT_TRUE(opener->open(body));
        EXPECT_EQ(body, message);
    }
}

// Whatever happened to a frame on the way, it does not open, and nothing
// after it opens either.
TEST(SealedFramesTest, AlteredReplayedReorderedOrCutFramesDoNotOpen) {
    // The sealer and all openers below share this key, so where a case fails, the cause is what
    // was done to the bytes or to their order and not a wrong key, apart from the case that seals
    // for the other direction.
    const AeadKey key = aeadKey(VECTOR_KEY_FROM_CONNECTING);
    FrameSealer sealer(key);
    const Bytes one = sealed(sealer, textBytes("first message"));
    const Bytes two = sealed(sealer, textBytes("second message"));
    const auto body = [](const Bytes& frame) { return Bytes(frame.begin() + FRAME_HEADER_SIZE, frame.end()); };
    // `at` counts from the start of the body: 0 is the first byte of the message, size - 1 the
    // last of the tag. The change is made to a copy, so the other cases still get `one` and `two`
    // intact.
    const auto flipped = [&](const Bytes& frame, std::size_t at) {
        Bytes copy = body(frame);
        copy[at] ^= 0x01;
        return copy;
    };
    struct Case {
        const char* name;
        std::vector<Bytes> bodies;  // what arrives, in order
        std::size_t opened;         // how many open before the failure
    };
    // The count says where the sequence breaks. A replayed first frame opens once and fails as the
    // second; in the reordered case already the first arrival fails, because it was sealed as the
    // second frame.
    const std::vector<Case> cases{
        {"as sent", {body(one), body(two)}, 2},
        {"a message byte altered", {flipped(one, 0), body(two)}, 0},
        {"a tag byte altered", {body(one), flipped(two, body(two).size() - 1)}, 1},
        {"replayed", {body(one), body(one), body(two)}, 1},
        {"reordered", {body(two), body(one)}, 0},
        {"cut short (its length told so)", {Bytes(one.begin() + 4, one.end() - 1)}, 0},
        {"the last byte dropped, the next frame's first byte taken", {[&] {
             // The body keeps its length of 13 + 16 = 29 bytes, but ends in the first header byte
             // of the next frame (30, or 0x1e) instead of the last tag byte. That is what a reader
             // would cut out of a stream that lost one byte.
             Bytes cut(one.begin() + 4, one.end() - 1);
             cut.push_back(two[0]);
             return cut;
         }()},
         0},
        {"shorter than a tag", {Bytes(15, 0)}, 0},
        {"exactly a tag long, the tag wrong", {Bytes(SEAL_TAG_SIZE, 0)}, 0},
        {"sealed for the other direction", {[&] {
             // Same message and same place in the sequence as `one`; the key is the single
             // difference.
             FrameSealer other(aeadKey(VECTOR_KEY_FROM_LISTENING));
             return body(sealed(other, textBytes("first message")));
         }()},
         0},
        {"not sealed at all", {textBytes("a plain message of some length")}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameOpener opener(key);
        std::size_t opened = 0;
        // Copied on purpose: open() changes the body it is given, and `cases` is const.
        for (Bytes b : c.bodies) {
            if (!opener.open(b)) break;
            ++opened;
        }
        EXPECT_EQ(opened, c.opened);
        // In the cases where nothing opened, this is the intact first frame, which a new opener
        // would accept. That it is refused shows that the failure sticks and does not merely stem
        // from the frame itself.
        if (opened < c.bodies.size()) {
            Bytes next = body(one);
            EXPECT_FALSE(opener.open(next)) << "an opener that failed opens nothing more";
        }
    }
    // A frame of an empty message is its tag alone: it opens as sent, and not
    // with its last tag byte altered.
    for (const bool altered : {false, true}) {
        // A new sealer and a new opener for each pass, so that the frame is the first one for
        // both.
        FrameSealer emptySealer(key);
        Bytes empty = body(sealed(emptySealer, Bytes()));
        ASSERT_EQ(empty.size(), SEAL_TAG_SIZE);
        if (altered) empty.back() ^= 0x80;
        FrameOpener opener(key);
        EXPECT_EQ(opener.open(empty), !altered) << (altered ? "altered" : "as sent");
    }
    // The header is authenticated: a frame whose length is changed (with a
    // byte more) does not open even though its body is intact.
    FrameOpener opener(key);
    // 30 bytes arrive where 29 were sealed, so the length the opener authenticates is not the one
    // the sealer used. The opener is new, so no earlier failure can be the reason for the refusal.
    Bytes longer = body(one);
    longer.push_back(0);
    EXPECT_FALSE(opener.open(longer));
}

TEST(HandshakeTest, FailuresCloseTheHandshake) {
    const auto secret = makeSecret(randomBytes(32));
    // Describes the peer that meets our connecting side, and a part of the failure text which our
    // side has to report.
    struct Case {
        const char* name;
        std::shared_ptr<const Secret> peerSecret;
        Role peerRole;
        Nonce peerNonce;
        const char* failure;
    };
    // In the second case the secret is right, but the peer proves itself as Connecting while our
    // side expects a proof made for Listening. In the third the peer's nonce equals our own, 1 to
    // 32, and is refused for that, although secret and role fit.
    const std::vector<Case> cases{
        {"different secret", makeSecret(randomBytes(32)), Role::Listening, makeNonce(100), "proof does not match"},
        {"reflected role", secret, Role::Connecting, makeNonce(100), "proof does not match"},
        {"echoed nonce", secret, Role::Listening, makeNonce(1), "repeats our own nonce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handshake own(secret, Role::Connecting, makeNonce(1));
        Handshake peer(c.peerSecret, c.peerRole, c.peerNonce);
        exchange(own, peer, 1000);
        // What the peer makes of the exchange is not checked; it may differ from case to case.
        EXPECT_TRUE(own.failed());
        EXPECT_NE(own.failure().find(c.failure), std::string::npos) << own.failure();
    }

    Handshake own(secret, Role::Listening, makeNonce(1));
    // 37 bytes, one more than a hello: feed() takes 36, judges them by their opening bytes and
    // leaves the final '9'.
    Bytes notAHello = textBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n0123456789");
    EXPECT_EQ(own.feed(notAHello.data(), notAHello.size()), 36u);
    EXPECT_TRUE(own.failed());
    EXPECT_NE(own.failure().find("VSB2"), std::string::npos);
    // After the failure nothing more is taken, which is also what ends the feeding loop in
    // exchange().
    EXPECT_EQ(own.feed(notAHello.data(), notAHello.size()), 0u);
    EXPECT_EQ(own.takeOutput().size(), 36u);  // only the own hello; never a proof
}

// --- Records (VSB3) ---------------------------------------------------------

Nonce makeMarkedNonce(std::uint8_t first) {
    // The mark replaces the last 8 of the 32 nonce bytes and leaves the first 24 as makeNonce()
    // set them; the hello in KeysAndRecordsMatchTheDocumentedVector shows both parts.
    Nonce nonce = makeNonce(first);
    markRecords(nonce);
    return nonce;
}

TEST(RecordsTest, OnlyWhenBothNoncesCarryTheMark) {
    const auto secret = makeSecret(randomBytes(32));
    // All four combinations authenticate; a mark on one side alone is no error, and both sides
    // then settle on plain frames. The two must agree on the version, or one would read the
    // other's records as messages.
    for (const bool connectingMarks : {false, true}) {
        for (const bool listeningMarks : {false, true}) {
            SCOPED_TRACE(std::to_string(connectingMarks) + std::to_string(listeningMarks));
            Handshake connecting(secret, Role::Connecting, connectingMarks ? makeMarkedNonce(1) : makeNonce(1));
            Handshake listening(secret, Role::Listening, listeningMarks ? makeMarkedNonce(2) : makeNonce(2));
            exchange(connecting, listening, 7);
            ASSERT_TRUE(connecting.authenticated() && listening.authenticated());
            const WireVersion expected =
                connectingMarks && listeningMarks ? WireVersion::Records : WireVersion::Frames;
            EXPECT_EQ(connecting.version(), expected);
            EXPECT_EQ(listening.version(), expected);
            EXPECT_EQ(connecting.frameKeys().send, listening.frameKeys().receive);
        }
    }
}

// Messages queued as SendData queues them, packed and sealed for `version`.
std::deque<SealedFrame> pack(const std::vector<Bytes>& messages, WireVersion version, FrameSealer& sealer) {
    // makeOutgoing() comes before packFrames(), as the queue holds messages in the form the packer
    // expects. On success the packer has emptied the queue and the frames own the bytes.
    std::deque<Bytes> queued;
    for (const auto& m : messages) queued.push_back(makeOutgoing(m.data(), static_cast<std::uint32_t>(m.size())));
    std::deque<SealedFrame> frames;
    EXPECT_TRUE(packFrames(queued, version, sealer, frames));
    EXPECT_TRUE(queued.empty());
    return frames;
}

// What a receiver makes of the frames: the messages in order, or nothing
// when one does not open or is a malformed record.
std::vector<Bytes> unpack(const std::deque<SealedFrame>& frames, WireVersion version, FrameOpener& opener) {
    std::vector<Bytes> messages;
    for (const SealedFrame& frame : frames) {
        // The header is left out, as open() wants the body alone, and the copy keeps the frame
        // itself unchanged for further checks.
        Bytes body(frame.data() + FRAME_HEADER_SIZE, frame.data() + frame.size());
        // Messages already collected are thrown away too, so a broken sequence cannot pass for a
        // shorter correct one.
        if (!opener.open(body)) return {};
        if (version == WireVersion::Frames) {
            messages.push_back(body);
            continue;
        }
        // In a record, the opened body is a row of lengths and messages. The entries hold only
        // offsets and sizes into `body`, so each message is copied out before `body` goes away at
        // the end of the pass.
        std::vector<RecordEntry> entries;
        if (!splitRecord(body.data(), body.size(), entries)) return {};
        for (const auto& entry : entries)
            messages.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                                  body.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.size));
    }
    return messages;
}

TEST(RecordsTest, KeysAndRecordsMatchTheDocumentedVector) {
    const auto secret = vectorSecret();
    Handshake connecting(secret, Role::Connecting, makeMarkedNonce(0x40));
    Handshake listening(secret, Role::Listening, makeMarkedNonce(0x60));
    const Bytes connectingHello = connecting.takeOutput();
    // Four opening bytes, then the nonce: 24 bytes from 40 to 57 and the 8 bytes of the mark, 36
    // in all.
    EXPECT_EQ(connectingHello, hex("56534232404142434445464748494a4b4c4d4e4f5051525354555657"
                                   "5653423320726563"));
    // The mark is part of the nonce and so goes into the proof: this value differs from the one in
    // ProofsMatchTheDocumentedVector, though secret, role and first bytes are the same.
    const Proof proof = computeProof(*secret, Role::Connecting, makeMarkedNonce(0x40), makeMarkedNonce(0x60));
    EXPECT_EQ(Bytes(proof.begin(), proof.end()),
              hex("9184d10b9480ff0d48a89b02f0e777147beb53a8b370be4ca319178866f1adc1"));
    // The hello was already taken out for the comparison above, so exchange() would never see it.
    // It has to be fed by hand, or the listener would wait for it in vain.
    listening.feed(connectingHello.data(), connectingHello.size());
    exchange(connecting, listening, 1000);
    ASSERT_TRUE(connecting.authenticated() && listening.authenticated());
    ASSERT_EQ(connecting.version(), WireVersion::Records);
    const AeadKey fromConnecting = aeadKey(hex("551448651bd250ebcdd7020458d4e2f9c55326cba3795347f0649216797bc998"));
    const AeadKey fromListening = aeadKey(hex("4d07cfdb1267d0af9b6dcd3640006b4455dc0265b165bdbeaf6332a4eee7820d"));
    EXPECT_EQ(connecting.frameKeys().send, fromConnecting);
    EXPECT_EQ(listening.frameKeys().send, fromListening);

    FrameSealer connectingSealer(connecting.frameKeys().send);
    FrameSealer listeningSealer(listening.frameKeys().send);
    const std::vector<Bytes> three{textBytes("hello"), Bytes{}, textBytes("world")};
    // Three messages share one record: (4 + 5) + (4 + 0) + (4 + 5) = 22 bytes, and with the tag
    // 38, which is the 0x26 in its header.
    auto frames = pack(three, WireVersion::Records, connectingSealer);
    // A separate call makes a separate record, sealed as the second with the same sealer. Its
    // length is 4 + 5 + 16 = 25, or 0x19.
    const auto more = pack({textBytes("hello")}, WireVersion::Records, connectingSealer);
    frames.insert(frames.end(), more.begin(), more.end());
    // Even a single empty message keeps its 4-byte length inside a record, hence 20 bytes (0x14)
    // here and not 16 as in a plain frame.
    const auto answer = pack({Bytes{}}, WireVersion::Records, listeningSealer);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(answer.size(), 1u);
    const auto wire = [](const SealedFrame& frame) { return Bytes(frame.data(), frame.data() + frame.size()); };
    EXPECT_EQ(wire(frames[0]), hex("26000000490a94f59bed2b41a2941febe8441a1f1a5d463041dc04ec2038923d1ec6322723dc5c"
                                   "b172ce"));
    EXPECT_EQ(wire(frames[1]), hex("19000000d63483b9894557c1eb5b02d73305b1bead677b70e0312a12fd"));
    EXPECT_EQ(wire(answer[0]), hex("14000000837535bd635d77fca81a292a262790aa57e0b507"));

    // Records have their own size limit, so the opener is given it explicitly instead of its
    // default.
    FrameOpener atListener(listening.frameKeys().receive, MAX_SEALED_RECORD_SIZE);
    std::vector<Bytes> expected = three;
    expected.push_back(textBytes("hello"));
    EXPECT_EQ(unpack(frames, WireVersion::Records, atListener), expected);
}

TEST(RecordsTest, PackingKeepsEveryMessageInOrderWithinTheBounds) {
    struct Case {
        const char* name;
        WireVersion version;
        std::vector<std::size_t> sizes;
        std::size_t frames;
    };
    const std::size_t share = RECORD_SHARE_MAX_MESSAGE;
    // `frames` is the count expected after packing. With sizes 10, share + 1, 10, 10 it is 3: the
    // large message ends the first record, travels alone, and the last two share a new one. Order
    // is never given up to fill a record better.
    const std::vector<Case> cases{
        {"VSB2: a frame each", WireVersion::Frames, {10, 0, 10}, 3},
        {"small ones share", WireVersion::Records, {10, 0, 10}, 1},
        {"one alone", WireVersion::Records, {0}, 1},
        {"a large one goes alone between", WireVersion::Records, {10, share + 1, 10, 10}, 3},
        {"the largest that shares", WireVersion::Records, {share, share}, 1},
        {"the batch size splits", WireVersion::Records, std::vector<std::size_t>(17, share), 2},
        {"the count splits", WireVersion::Records, std::vector<std::size_t>(MAX_RECORD_MESSAGES + 1, 0), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> messages;
        // The index as the seed makes messages of equal size differ, so a swap is noticed. The
        // empty ones in the last case cannot differ; there the number is what counts.
        for (std::size_t i = 0; i < c.sizes.size(); ++i) messages.push_back(pattern(c.sizes[i], static_cast<std::uint8_t>(i)));
        const AeadKey key = aeadKey(randomBytes(32));
        FrameSealer sealer(key);
        const auto frames = pack(messages, c.version, sealer);
        EXPECT_EQ(frames.size(), c.frames);
        std::size_t carried = 0;
        for (const SealedFrame& frame : frames) {
            carried += frame.messages;
            // `queued` is what the frame's messages took up in the queue. For 10, 0 and 10 bytes
            // the frame has 4 + (14 + 4 + 14) + 16 = 52 bytes, so `queued` must be at least 52.
            EXPECT_LE(frame.size(), frame.queued) << "a frame gives back at least its own bytes";
            // The header counts the tag but not itself: 48 for that frame of 52 bytes.
            EXPECT_EQ(decodeFrameLength(frame.data()), frame.size() - FRAME_HEADER_SIZE);
            // The bounds apply to shared records. A message on its own is exempt, because one too
            // large to share still has to be sent. Header and tag are taken off first, while the
            // 4-byte lengths inside count towards the batch size.
            if (frame.messages > 1) {
                EXPECT_LE(frame.size() - FRAME_HEADER_SIZE - SEAL_TAG_SIZE, RECORD_BATCH_SIZE);
                EXPECT_LE(frame.messages, MAX_RECORD_MESSAGES);
            }
        }
        EXPECT_EQ(carried, messages.size());
        // The limit follows the version, since the same loop opens plain frames and records.
        FrameOpener opener(key, maxSealedSize(c.version));
        EXPECT_EQ(unpack(frames, c.version, opener), messages);
    }
}

TEST(RecordsTest, SplitTakesOnlyWholeRecords) {
    // withLength() under the name that fits here; it allows a length that does not match the bytes
    // behind it.
    const auto entry = withLength;
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes ab = entry(2, textBytes("ab"));
    struct Case {
        const char* name;
        Bytes record;
        std::size_t messages;  // 0: malformed
    };
    // Four zero bytes are the length of an empty message, so a block of zeros is a record of that
    // many empty ones. With 0xFFFFFFFF after `ab` the message would start at offset 10, and 10 +
    // 0xFFFFFFFF wraps to 9 in 32 bits, which would seem to lie within the record.
    const std::vector<Case> cases{
        {"one message", ab, 1},
        {"an empty message", entry(0, {}), 1},
        {"two", join(ab, entry(0, {})), 2},
        {"the most messages", Bytes(4 * MAX_RECORD_MESSAGES, 0), MAX_RECORD_MESSAGES},
        {"empty", {}, 0},
        {"a length cut short", join(ab, Bytes{1, 0, 0}), 0},
        {"a length beyond the end", join(ab, entry(3, textBytes("ab"))), 0},
        {"a last length with nothing after it", join(ab, entry(1, {})), 0},
        {"a length of 4 GiB", join(ab, entry(0xFFFFFFFFu, textBytes("ab"))), 0},
        {"one message too many", Bytes(4 * (MAX_RECORD_MESSAGES + 1), 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with an old entry: splitRecord() must replace what is there. A malformed record
        // has to leave the list empty, even when valid messages came before the bad part.
        std::vector<RecordEntry> entries{{1, 1}};
        EXPECT_EQ(splitRecord(c.record.data(), c.record.size(), entries), c.messages > 0);
        EXPECT_EQ(entries.size(), c.messages);
    }
}

// --- Configuration ----------------------------------------------------------

TEST(SockBridgeConfigTest, ReadsKeysAndDefaults) {
    // The second argument is the directory that relative paths are resolved against, the third the
    // name that error texts start with. An empty text is valid and gives the defaults.
    auto defaults = parseConfig("", "/etc/x", "c");
    ASSERT_TRUE(defaults.config) << defaults.error;
    EXPECT_EQ(defaults.config->mode, Config::Mode::Listen);
    EXPECT_EQ(defaults.config->address, "127.0.0.1");
    EXPECT_EQ(defaults.config->port, 47001);
    EXPECT_EQ(defaults.config->secretPath, "/etc/x/SockBridge.secret");
    EXPECT_TRUE(defaults.config->portFile.empty());

    // Covers a comment, an empty line, blanks around key and value, a carriage return at the end,
    // an "=" without blanks and the highest port. An absolute path is kept as it is and not put
    // under /etc/x.
    auto full = parseConfig("# a comment\n\n  mode = connect \r\naddress=::1\nport = 65535\nsecret = /abs/key\n",
                            "/etc/x", "c");
    ASSERT_TRUE(full.config) << full.error;
    EXPECT_EQ(full.config->mode, Config::Mode::Connect);
    EXPECT_EQ(full.config->address, "::1");
    EXPECT_EQ(full.config->port, 65535);
    EXPECT_EQ(full.config->secretPath, "/abs/key");

    // No mode is given, so listening applies, and with it port 0 and port_file are allowed. A '#'
    // inside a value belongs to the value.
    auto listen = parseConfig("port = 0\nport_file = run/port\nsecret = keys/s#1\n", "/etc/x", "c");
    ASSERT_TRUE(listen.config) << listen.error;
    EXPECT_EQ(listen.config->port, 0);
    EXPECT_EQ(listen.config->portFile, "/etc/x/run/port");
    EXPECT_EQ(listen.config->secretPath, "/etc/x/keys/s#1");
}

TEST(SockBridgeConfigTest, RefusesWhatItDoesNotUnderstand) {
    // Each text goes with a part of the error it must cause. A '#' after a value starts no
    // comment, so "80 # web" is not a number. Port 0 and port_file are well formed on their own
    // and are refused because of the mode, which takes a check across keys.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"colour = blue", "line 1: unknown key 'colour'"},
        {"mode = server", "mode must be 'listen' or 'connect'"},
        {"address = localhost", "numeric IPv4 or IPv6"},
        {"address = 127.0.0.1:80", "numeric IPv4 or IPv6"},
        {"port = 65536", "port must be a number"},
        {"port = -1", "port must be a number"},
        {"port = 80 # web", "port must be a number"},
        {"port = 1\nport = 2", "line 2: 'port' is given twice"},
        {"secret =", "'secret' has no value"},
        {"just words", "expected 'key = value'"},
        {"= 5", "expected 'key = value'"},
        {"mode = connect\nport = 0", "port 0 (any free port) is only for mode = listen"},
        {"mode = connect\nport_file = p", "port_file is only for mode = listen"},
    };
    for (const auto& [text, error] : cases) {
        const auto result = parseConfig(text, "/etc/x", "my.conf");
        EXPECT_FALSE(result.config) << text;
        EXPECT_NE(result.error.find(error), std::string::npos) << text << " -> " << result.error;
        // rfind() with position 0 can match only at the start, so this asks whether the error
        // begins with the name of the configuration.
        EXPECT_EQ(result.error.rfind("my.conf", 0), 0u) << result.error;
    }
}

TEST(SockBridgeConfigTest, AMissingFileGivesTheDefaultsUnlessItWasNamed) {
    TempDir dir;
    // The flag says whether the file was asked for by name. The directory is new and the file is
    // never created: with false that gives the defaults, with the secret expected beside the
    // missing file; with true it is an error.
    auto missing = loadConfigFile(dir.file("none.conf"), false);
    ASSERT_TRUE(missing.config) << missing.error;
    EXPECT_EQ(missing.config->secretPath, dir.file("SockBridge.secret"));
    EXPECT_FALSE(loadConfigFile(dir.file("none.conf"), true).config);
}

}  // namespace
