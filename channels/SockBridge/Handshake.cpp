/*
 * Runs one side of the mutual proof of a shared secret and derives the connection's two frame keys
 * from it. The constructor queues the hello; feed gathers the peer's hello and then its proof in
 * one buffer and hands each to its handler once whole. onHello queues the own proof, onProof
 * checks the peer's, settles the wire version and fills the keys. The owner must send what
 * takeOutput returns after construction and after feed, or the peer waits for bytes it never gets.
 */
#include "Handshake.h"

#include <algorithm>
#include <cstring>

#include "Crypto.h"

namespace VeltroVirtualChannel::sockbridge {

bool randomNonce(Nonce& nonce) { return randomBytes(nonce.data(), nonce.size()); }

// Overwrites the tail of the nonce, so it must come after randomNonce, which would otherwise erase
// the mark.
void markRecords(Nonce& nonce) {
    std::copy(std::begin(RECORDS_MARK), std::end(RECORDS_MARK), nonce.end() - sizeof(RECORDS_MARK));
}

bool offersRecords(const Nonce& nonce) {
    return std::equal(std::begin(RECORDS_MARK), std::end(RECORDS_MARK), nonce.end() - sizeof(RECORDS_MARK));
}

FrameKeys::~FrameKeys() {
    wipe(send.data(), send.size());
    wipe(receive.data(), receive.size());
}

// The salt is ordered by role, not by who calls, so both sides derive the same key for a label.
// The label goes in without its terminating zero.
bool deriveFrameKey(const Secret& secret, const Nonce& connectingNonce, const Nonce& listeningNonce,
                    const char* label, AeadKey& key) {
    static_assert(AEAD_KEY_SIZE == std::tuple_size_v<Sha256>, "one HKDF block per key");
    std::array<std::uint8_t, 2 * NONCE_SIZE> salt{};
    std::copy(listeningNonce.begin(), listeningNonce.end(),
              std::copy(connectingNonce.begin(), connectingNonce.end(), salt.begin()));
    Sha256 pseudoRandomKey{};
    // Expand: T(1) = HMAC(PRK, info || 0x01), which is the whole 32-byte key.
    std::vector<std::uint8_t> info(label, label + std::strlen(label));
    info.push_back(0x01);
    Sha256 block{};
    const bool ok = hmacSha256(salt.data(), salt.size(), secret.data(), secret.size(), pseudoRandomKey) &&
                    hmacSha256(pseudoRandomKey.data(), pseudoRandomKey.size(), info.data(), info.size(), block);
    // The key is written even when HMAC failed; only the return value tells whether it may be
    // used.
    std::copy(block.begin(), block.end(), key.begin());
    wipe(pseudoRandomKey.data(), pseudoRandomKey.size());
    wipe(block.data(), block.size());
    return ok;
}

Proof computeProof(const Secret& secret, Role role, const Nonce& senderNonce, const Nonce& receiverNonce) {
    std::array<std::uint8_t, PROOF_LABEL_SIZE + 1 + 2 * NONCE_SIZE> input{};
    auto* out = input.data();
    std::memcpy(out, PROOF_LABEL, PROOF_LABEL_SIZE);
    out += PROOF_LABEL_SIZE;
    *out++ = static_cast<std::uint8_t>(role);
    out = std::copy(senderNonce.begin(), senderNonce.end(), out);
    std::copy(receiverNonce.begin(), receiverNonce.end(), out);

    Proof proof{};
    if (!hmacSha256(secret.data(), secret.size(), input.data(), input.size(), proof)) {
        // Never a valid proof: a random one cannot match what the peer computes.
        randomBytes(proof.data(), proof.size());
    }
    return proof;
}

Handshake::Handshake(std::shared_ptr<const Secret> secret, Role ownRole, const Nonce& ownNonce)
    : secret_(std::move(secret)), ownRole_(ownRole), ownNonce_(ownNonce) {
    // One allocation of the hello's exact size (g++ 12 at -O3 also takes two
    // growing inserts for an overflow, which fails the optimised build).
    output_.resize(HELLO_SIZE);
    std::copy(ownNonce_.begin(), ownNonce_.end(),
              std::copy(std::begin(WIRE_MAGIC), std::end(WIRE_MAGIC), output_.begin()));
    // In the Failed state feed takes nothing, so the handlers never dereference a null secret.
    if (!secret_) {
        state_ = State::Failed;
        failure_ = "no secret";
    }
}

std::vector<std::uint8_t> Handshake::takeOutput() {
    std::vector<std::uint8_t> out;
    out.swap(output_);
    return out;
}

// Stops at the end of the proof whatever follows it: a hello of 36 bytes, a proof of 32 and 10
// bytes of frames in one call return 68. A message cut anywhere is continued by the next call.
std::size_t Handshake::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && (state_ == State::AwaitingHello || state_ == State::AwaitingProof)) {
        const std::size_t wanted = state_ == State::AwaitingHello ? HELLO_SIZE : PROOF_SIZE;
        const std::size_t take = std::min(wanted - inputHave_, size - used);
        std::memcpy(input_.data() + inputHave_, data + used, take);
        inputHave_ += take;
        used += take;
        if (inputHave_ < wanted) break;
        // Reset before the handler runs, because the proof is gathered from the start of the same
        // buffer.
        inputHave_ = 0;
        if (state_ == State::AwaitingHello) {
            onHello();
        } else {
            onProof();
        }
    }
    return used;
}

void Handshake::onHello() {
    if (std::memcmp(input_.data(), WIRE_MAGIC, sizeof(WIRE_MAGIC)) != 0) {
        state_ = State::Failed;
        failure_ = "the peer's hello does not start with \"VSB2\"";
        return;
    }
    std::memcpy(peerNonce_.data(), input_.data() + sizeof(WIRE_MAGIC), NONCE_SIZE);
    if (equalInConstantTime(peerNonce_.data(), ownNonce_.data(), NONCE_SIZE)) {
        state_ = State::Failed;
        failure_ = "the peer's hello repeats our own nonce";
        return;
    }
    const Proof proof = computeProof(*secret_, ownRole_, ownNonce_, peerNonce_);
    output_.insert(output_.end(), proof.begin(), proof.end());
    state_ = State::AwaitingProof;
}

void Handshake::onProof() {
    // The peer is the sender here, so its role and nonce take the places that our own have in the
    // proof we send. If HMAC fails, computeProof returns random bytes and the comparison fails
    // too.
    Proof expected = computeProof(*secret_, peerRole(ownRole_), peerNonce_, ownNonce_);
    const bool match = equalInConstantTime(expected.data(), input_.data(), PROOF_SIZE);
    wipe(expected.data(), expected.size());
    if (!match) {
        state_ = State::Failed;
        failure_ = "the peer's proof does not match (a different shared secret?)";
        return;
    }
    const bool connecting = ownRole_ == Role::Connecting;
    const Nonce& connectingNonce = connecting ? ownNonce_ : peerNonce_;
    const Nonce& listeningNonce = connecting ? peerNonce_ : ownNonce_;
    // Both sides hold the same two nonces and so reach the same version without another message.
    // The proofs cover the nonces, so a mark changed on the way would already have failed the
    // check above.
    version_ = offersRecords(ownNonce_) && offersRecords(peerNonce_) ? WireVersion::Records : WireVersion::Frames;
    const bool records = version_ == WireVersion::Records;
    const char* fromConnecting = records ? RECORDS_KEY_LABEL_FROM_CONNECTING : KEY_LABEL_FROM_CONNECTING;
    const char* fromListening = records ? RECORDS_KEY_LABEL_FROM_LISTENING : KEY_LABEL_FROM_LISTENING;
    // The labels are crossed over between the sides: what the connecting side uses to send, the
    // listening side uses to receive.
    if (deriveFrameKey(*secret_, connectingNonce, listeningNonce, connecting ? fromConnecting : fromListening,
                       keys_.send) &&
        deriveFrameKey(*secret_, connectingNonce, listeningNonce, connecting ? fromListening : fromConnecting,
                       keys_.receive)) {
        state_ = State::Authenticated;
    } else {
        state_ = State::Failed;
        failure_ = "the frame keys could not be derived";
    }
}

}  // namespace VeltroVirtualChannel::sockbridge
