#include "SockBridgeTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace veltro::test::sockbridge {

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

void writeFile(const std::string& path, const Bytes& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

std::string writeConfig(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    writeFile(path, textBytes(text), 0644);
    return path;
}

std::uint16_t waitForPort(const std::string& path, std::chrono::milliseconds deadline) {
    std::uint16_t port = 0;
    waitUntil(
        [&] {
            const std::string text = readFile(path);
            if (text.empty() || text.back() != '\n') return false;
            port = static_cast<std::uint16_t>(std::stoul(text));
            return true;
        },
        deadline);
    return port;
}

void Recorder::OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) {
    Bytes message(data, data + size);
    if (onData) onData(message);
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

void Recorder::OnVirtualChannelAvailabilityChange(bool available) {
    std::lock_guard lock(mutex_);
    availability_.push_back(available);
}

void Recorder::OnVirtualChannelShutdown() {
    std::lock_guard lock(mutex_);
    ++shutdowns_;
}

std::vector<Bytes> Recorder::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t Recorder::messageCount() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::vector<bool> Recorder::availability() const {
    std::lock_guard lock(mutex_);
    return availability_;
}

int Recorder::shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
}

bool Recorder::waitForMessages(std::size_t count, std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return messageCount() >= count; }, deadline);
}

bool Recorder::waitForAvailability(bool value, std::chrono::milliseconds deadline) const {
    return waitUntil(
        [&] {
            const auto reports = availability();
            return !reports.empty() && reports.back() == value;
        },
        deadline);
}

RawPeer::RawPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawPeer::~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawPeer::send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Bytes> RawPeer::receive(std::size_t count, std::chrono::milliseconds deadline) {
    Bytes bytes(count);
    std::size_t have = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (have < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd_, bytes.data() + have, count - have, 0);
        if (n <= 0) return std::nullopt;
        have += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool RawPeer::waitClosed(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (::recv(fd_, sink, sizeof(sink), 0) <= 0) return true;
    }
}

Bytes expectedProof(const Bytes& secret, char role, const Bytes& senderNonce, const Bytes& receiverNonce) {
    Bytes input = textBytes("VSB1 proof");
    input.push_back(static_cast<std::uint8_t>(role));
    input.insert(input.end(), senderNonce.begin(), senderNonce.end());
    input.insert(input.end(), receiverNonce.begin(), receiverNonce.end());
    Bytes proof(32);
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), input.data(), input.size(), proof.data(),
         &length);
    return proof;
}

bool RawPeer::handshake(const Bytes& secret, const Bytes& afterProof) {
    const Bytes nonce = randomBytes(32);
    Bytes hello = textBytes("VSB1");
    hello.insert(hello.end(), nonce.begin(), nonce.end());
    if (!send(hello)) return false;
    const auto theirHello = receive(36);
    if (!theirHello || !std::equal(hello.begin(), hello.begin() + 4, theirHello->begin())) return false;
    const Bytes theirNonce(theirHello->begin() + 4, theirHello->end());
    Bytes proof = expectedProof(secret, 'C', nonce, theirNonce);
    proof.insert(proof.end(), afterProof.begin(), afterProof.end());
    if (!send(proof)) return false;
    const auto theirProof = receive(32);
    return theirProof && *theirProof == expectedProof(secret, 'S', theirNonce, nonce);
}

Bytes RawPeer::frame(const Bytes& message) {
    const auto size = static_cast<std::uint32_t>(message.size());
    Bytes out{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
              static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::optional<Bytes> RawPeer::receiveFrame(std::chrono::milliseconds deadline) {
    const auto header = receive(4, deadline);
    if (!header) return std::nullopt;
    const std::uint32_t size = static_cast<std::uint32_t>((*header)[0]) | static_cast<std::uint32_t>((*header)[1]) << 8 |
                               static_cast<std::uint32_t>((*header)[2]) << 16 |
                               static_cast<std::uint32_t>((*header)[3]) << 24;
    return receive(size, deadline);
}

}  // namespace veltro::test::sockbridge
