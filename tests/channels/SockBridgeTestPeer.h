// Test helpers for SockBridge: files with the right permissions, an observer
// that records what it gets, and a raw TCP peer that speaks the documented wire
// format on its own (its own HMAC, key derivation, nonces and framing), so that
// the library is checked against the format and not against itself. The peer's
// sockets are SockBridge's own (Net.h), and so is its AES-256-GCM (Crypto.h,
// itself checked against the documented test vector); the HMAC and who may use
// a file are the system's (posix/ and win32/SockBridgeTestPeerSystem.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/SockBridge/Crypto.h"
#include "channels/SockBridge/Net.h"
#include "tests/support/TestSupport.h"
#include "VeltroVirtualChannel/VirtualChannel.h"

namespace veltro::test::sockbridge {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t count);
Bytes textBytes(const std::string& text);
// Writes `content` to `path` as a file that only this user may use (a
// secret as SockBridge wants it).
void writeSecretFile(const std::string& path, const Bytes& content);
// Writes `content` to `path` as a file that everyone may read and only this
// user may change (mode 0644; on Windows read access for everyone).
void writeReadableFile(const std::string& path, const Bytes& content);
// Writes a configuration file (readable by everyone) of "key = value" lines.
std::string writeConfig(const std::string& path, const std::vector<std::string>& lines);
// Waits for a port file and returns its number, or 0.
std::uint16_t waitForPort(const std::string& path, std::chrono::milliseconds deadline = 5000ms);

// Records every callback. `onData` (set before the observer is added) runs
// inside the receive callback.
class Recorder : public VeltroVirtualChannel::Observer {
public:
    void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) override;
    void OnVirtualChannelAvailabilityChange(bool available) override;
    void OnVirtualChannelShutdown() override;

    std::vector<Bytes> messages() const;
    std::size_t messageCount() const;
    std::vector<bool> availability() const;
    int shutdowns() const;
    bool waitForMessages(std::size_t count, std::chrono::milliseconds deadline = 10000ms) const;
    // Waits until the last availability report equals `value`.
    bool waitForAvailability(bool value, std::chrono::milliseconds deadline = 10000ms) const;

    std::function<void(const Bytes&)> onData;

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> messages_;
    std::vector<bool> availability_;
    int shutdowns_ = 0;
};

// One end of a TCP connection on loopback, driven by the test.
class RawPeer {
public:
    // Connects to 127.0.0.1:`port`; check connected().
    explicit RawPeer(std::uint16_t port);
    // The test's end of a connection it accepted.
    explicit RawPeer(VeltroVirtualChannel::sockbridge::net::Socket accepted);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return static_cast<bool>(socket_); }
    bool send(const Bytes& bytes);
    // Exactly `count` bytes, or empty when the connection closed or the
    // deadline passed.
    std::optional<Bytes> receive(std::size_t count, std::chrono::milliseconds deadline = 5000ms);
    // True when the other side closed the connection (end of stream or reset)
    // before the deadline; whatever arrives meanwhile is read and dropped.
    bool waitClosed(std::chrono::milliseconds deadline = 5000ms);

    // Runs the handshake as the connecting side ('C') with `secret`. The
    // frames of `messages` go out sealed in the same write as the proof,
    // before the library's proof is read. True when the library's proof
    // checked; the frame keys are then known. With `records` this side ends
    // its nonce with the records mark, and when the library's nonce carries it
    // too, the keys are those of VSB3 (records()).
    bool handshake(const Bytes& secret, const std::vector<Bytes>& messages = {}, bool records = false);
    // Whether the handshake agreed on records (VSB3).
    bool records() const { return records_; }
    // A record's plain bytes, written here by hand: each message as a 4-byte
    // little-endian length, then its bytes.
    static Bytes record(const std::vector<Bytes>& messages);
    // The messages of the library's next frames, read until `count` have
    // come (split from records under VSB3); empty when one did not arrive,
    // did not open or is not a well-formed record.
    std::optional<std::vector<Bytes>> receiveMessages(std::size_t count,
                                                      std::chrono::milliseconds deadline = 5000ms);
    // The next sealed frame of this side: 4-byte little-endian length of what
    // follows, the message encrypted, the tag; the header is the additional
    // data, the nonce four zero bytes and this side's frame counter.
    Bytes frame(const Bytes& message);
    // A frame sealed with any key and counter.
    static Bytes sealedFrame(const VeltroVirtualChannel::sockbridge::AeadKey& key, std::uint64_t counter,
                             const Bytes& message);
    // A frame as an unsealed length and message.
    static Bytes plainFrame(const Bytes& message);
    // The library's next frame, opened; empty when it did not arrive or did
    // not open.
    std::optional<Bytes> receiveFrame(std::chrono::milliseconds deadline = 5000ms);
    // Both nonces, as anyone on the path sees them.
    const Bytes& ownNonce() const { return ownNonce_; }
    const Bytes& libraryNonce() const { return libraryNonce_; }

private:
    // Until the socket is ready for `wanted` (Net.h's READABLE or WRITABLE)
    // or the deadline passes.
    bool waitFor(short wanted, std::chrono::steady_clock::time_point deadline) const;

    VeltroVirtualChannel::sockbridge::net::Socket socket_;
    Bytes ownNonce_;
    Bytes libraryNonce_;
    VeltroVirtualChannel::sockbridge::AeadKey sendKey_{};
    VeltroVirtualChannel::sockbridge::AeadKey receiveKey_{};
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
    bool records_ = false;
};

// A listening socket on a free loopback port whose connections the test takes.
class RawListener {
public:
    RawListener();
    std::uint16_t port() const { return port_; }
    // The next connection, or null when none came before the deadline.
    std::unique_ptr<RawPeer> accept(std::chrono::milliseconds deadline = 10000ms);

private:
    VeltroVirtualChannel::sockbridge::net::Socket socket_;
    std::uint16_t port_ = 0;
};

// HMAC-SHA256(secret, "VSB2 proof" || role || sender nonce || receiver nonce),
// computed here from the documented layout.
Bytes expectedProof(const Bytes& secret, char role, const Bytes& senderNonce, const Bytes& receiverNonce);
// HKDF-SHA256 of the secret with salt = connecting nonce || listening nonce,
// expanded with `label` into one 32-byte frame key.
VeltroVirtualChannel::sockbridge::AeadKey frameKey(const Bytes& secret, const Bytes& connectingNonce,
                                                   const Bytes& listeningNonce, const std::string& label);
// HMAC-SHA256 from the system's cryptography (OpenSSL; CNG on Windows).
Bytes hmacSha256(const Bytes& key, const Bytes& data);

}  // namespace veltro::test::sockbridge
