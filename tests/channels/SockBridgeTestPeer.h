// Test helpers for SockBridge: files with the right permissions, an observer
// that records what it gets, and a raw TCP peer that speaks the documented wire
// format on its own (its own HMAC, its own framing), so that the library is
// checked against the format and not against itself.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VeltroVirtualChannel/VirtualChannel.h"

namespace veltro::test::sockbridge {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t count);
Bytes textBytes(const std::string& text);
// Writes `content` to `path` with `mode` (set after writing, whatever the umask).
void writeFile(const std::string& path, const Bytes& content, mode_t mode);
// Writes a configuration file (mode 0644) of "key = value" lines.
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
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const Bytes& bytes);
    // Exactly `count` bytes, or empty when the connection closed or the
    // deadline passed.
    std::optional<Bytes> receive(std::size_t count, std::chrono::milliseconds deadline = 5000ms);
    // True when the other side closed the connection (end of stream or reset)
    // before the deadline; whatever arrives meanwhile is read and dropped.
    bool waitClosed(std::chrono::milliseconds deadline = 5000ms);

    // Runs the handshake as the connecting side ('C') with `secret`. With
    // `afterProof`, those bytes go out in the same write as the proof, before
    // the library's proof is read. True when the library's proof checked.
    bool handshake(const Bytes& secret, const Bytes& afterProof = {});
    // A frame: 4-byte little-endian length, then the bytes.
    static Bytes frame(const Bytes& message);
    std::optional<Bytes> receiveFrame(std::chrono::milliseconds deadline = 5000ms);

private:
    int fd_ = -1;
};

// HMAC-SHA256(secret, "VSB1 proof" || role || sender nonce || receiver nonce),
// computed here from the documented layout.
Bytes expectedProof(const Bytes& secret, char role, const Bytes& senderNonce, const Bytes& receiverNonce);

}  // namespace veltro::test::sockbridge
