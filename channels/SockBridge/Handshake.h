// The connection handshake as a state machine fed with bytes, free of sockets.
//
// Each side sends a hello ("VSB2" and a fresh 32-byte nonce). Once it holds the
// peer's hello it sends its proof: HMAC-SHA256 keyed with the shared secret over
// "VSB2 proof", its role byte, its own nonce and the peer's nonce. It then waits
// for the peer's proof and checks it in constant time. The role byte keeps a
// proof from being reflected back at its sender, and a hello that repeats the
// receiver's own nonce is refused. Once the peer's proof checked, the
// handshake holds the two frame keys of the connection, derived from the
// secret and both nonces, so that every frame is bound to this connection.
// When both nonces carry the records mark (Wire.h), the connection speaks
// VSB3 (records) with keys of its own; otherwise VSB2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "Secret.h"
#include "Wire.h"

namespace VeltroVirtualChannel::sockbridge {

using Nonce = std::array<std::uint8_t, NONCE_SIZE>;
using Proof = std::array<std::uint8_t, PROOF_SIZE>;

// A nonce from the system's cryptographic generator. False when it failed.
bool randomNonce(Nonce& nonce);
// Ends `nonce` with the records mark: this side reads records.
void markRecords(Nonce& nonce);
bool offersRecords(const Nonce& nonce);

// The proof that the side in `role` sends: HMAC-SHA256(secret, "VSB2 proof" ||
// role || senderNonce || receiverNonce).
Proof computeProof(const Secret& secret, Role role, const Nonce& senderNonce, const Nonce& receiverNonce);

// The frame keys of one connection as one side sees them. Wiped with the object.
struct FrameKeys {
    AeadKey send{};
    AeadKey receive{};

    FrameKeys() = default;
    FrameKeys(const FrameKeys&) = default;
    FrameKeys& operator=(const FrameKeys&) = default;
    ~FrameKeys();
};

// HKDF-SHA256 (RFC 5869) with salt = connectingNonce || listeningNonce and the
// secret as input keying material, expanded with `label` (KEY_LABEL_FROM_...)
// into the 32-byte key of one direction. False when HMAC failed.
bool deriveFrameKey(const Secret& secret, const Nonce& connectingNonce, const Nonce& listeningNonce,
                    const char* label, AeadKey& key);

class Handshake {
public:
    enum class State {
        AwaitingHello,   // waiting for the peer's 36-byte hello
        AwaitingProof,   // the own proof is out; waiting for the peer's
        Authenticated,   // the peer's proof checked
        Failed,          // see failure(); the connection must be closed
    };

    Handshake(std::shared_ptr<const Secret> secret, Role ownRole, const Nonce& ownNonce);

    // The bytes to send now, in order: the hello at first, the proof as soon as
    // the peer's hello is in. Each byte is handed out once.
    std::vector<std::uint8_t> takeOutput();

    // Takes received bytes, at most up to the end of the peer's proof, and
    // returns how many it took. Bytes after the proof are frames; they are the
    // caller's, to be used only once the state is Authenticated.
    std::size_t feed(const std::uint8_t* data, std::size_t size);

    State state() const { return state_; }
    bool authenticated() const { return state_ == State::Authenticated; }
    bool failed() const { return state_ == State::Failed; }
    // Why the handshake failed; empty otherwise.
    const std::string& failure() const { return failure_; }
    // The keys for the frames that follow; meaningful once authenticated.
    const FrameKeys& frameKeys() const { return keys_; }
    // What the frames that follow carry; meaningful once authenticated.
    WireVersion version() const { return version_; }

private:
    void onHello();
    void onProof();

    std::shared_ptr<const Secret> secret_;
    Role ownRole_;
    Nonce ownNonce_;
    Nonce peerNonce_{};
    State state_ = State::AwaitingHello;
    std::string failure_;
    std::array<std::uint8_t, HELLO_SIZE> input_{};  // the hello or the proof being received
    std::size_t inputHave_ = 0;
    std::vector<std::uint8_t> output_;
    FrameKeys keys_;
    WireVersion version_ = WireVersion::Frames;
};

}  // namespace VeltroVirtualChannel::sockbridge
