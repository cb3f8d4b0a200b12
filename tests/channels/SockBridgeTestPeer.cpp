/*
 * Plays the far end of a SockBridge connection for a test, building hello, proof, keys and frames
 * by hand, and records what an observer is told. A RawPeer, made by connecting or by
 * RawListener::accept, must run handshake() before frame() and receiveFrame() are of use, because
 * that call sets both keys. From then on each direction keeps its own frame counter, which feeds
 * the nonce, so frames must go out in the order they were sealed. Sends and receives wait against
 * a fixed end time, so a silent library makes them fail instead of hanging.
 */
#include "SockBridgeTestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace veltro::test::sockbridge {

namespace net = VeltroVirtualChannel::sockbridge::net;
using Clock = std::chrono::steady_clock;

Bytes randomBytes(std::size_t count) {
    std::random_device device;
    Bytes bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    return bytes;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

void writeSecretFile(const std::string& path, const Bytes& content) {
    if (!writePrivateFile(path, std::string(content.begin(), content.end()))) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string writeConfig(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    writeReadableFile(path, textBytes(text));
    return path;
}

std::uint16_t waitForPort(const std::string& path, std::chrono::milliseconds deadline) {
    std::uint16_t port = 0;
    waitUntil(
        [&] {
            const std::string text = readFile(path);
            // Without its final newline the text may be only part of the number, such as 470 of
            // 47001, so it is read again. After the deadline port is still 0.
            if (text.empty() || text.back() != '\n') return false;
            port = static_cast<std::uint16_t>(std::stoul(text));
            return true;
        },
        deadline);
    return port;
}

void Recorder::OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) {
    Bytes message(data, data + size);
    // Runs before the lock is taken, so the callback may use this recorder's getters, and before
    // the message is stored, so a message is counted only once its callback has returned.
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
            // Looks at the last report alone: true then false in quick succession satisfies a wait
            // for false and can be missed by a wait for true. With no report yet, neither value
            // matches.
            return !reports.empty() && reports.back() == value;
        },
        deadline);
}

RawPeer::RawPeer(std::uint16_t port) {
    int error = 0;
    if (net::startUp(error)) socket_ = net::connectWithin("127.0.0.1", port, 5000, error);
}

RawPeer::RawPeer(net::Socket accepted) : socket_(std::move(accepted)) {}

RawPeer::~RawPeer() = default;

RawListener::RawListener() {
    int error = 0;
    net::Address address;
    if (!net::startUp(error) || !net::makeAddress("127.0.0.1", 0, address)) return;
    socket_ = net::openStream(address, error);
    if (!socket_ || net::listenOn(socket_, address, 8) != 0) {
        ADD_FAILURE() << "cannot listen on loopback";
        socket_.reset();
        return;
    }
    // Port 0 was asked for, so the system's choice can be read only after binding.
    port_ = net::boundPort(socket_);
}

std::unique_ptr<RawPeer> RawListener::accept(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (socket_) {
        net::Address from;
        int error = 0;
        // Accepting comes before the clock check, so a connection already waiting is taken even
        // with a deadline of 0. A failed attempt just polls again for the time left.
        net::Socket accepted = net::acceptOne(socket_, from, error);
        if (accepted) return std::make_unique<RawPeer>(std::move(accepted));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        std::vector<net::PollEntry> entry{{socket_.get(), net::READABLE, 0}};
        net::pollSockets(entry, static_cast<int>(left.count()), error);
    }
    return nullptr;
}

bool RawPeer::waitFor(short wanted, Clock::time_point deadline) const {
    for (;;) {
        // Worked out afresh on each pass, so early wake-ups do not stretch the wait: 1200 ms into
        // 5000, the next poll gets 3800. Less than a whole millisecond counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        std::vector<net::PollEntry> entry{{socket_.get(), wanted, 0}};
        int error = 0;
        if (net::pollSockets(entry, static_cast<int>(left.count()), error) > 0) return true;
    }
}

bool RawPeer::send(const Bytes& bytes) {
    std::size_t done = 0;
    // One limit for the whole buffer, however many partial writes it takes. On false a part may
    // already have gone out, which can leave the stream in the middle of a frame.
    const auto deadline = Clock::now() + 10000ms;
    while (done < bytes.size()) {
        int error = 0;
        const long n = net::sendSome(socket_, bytes.data() + done, bytes.size() - done, error);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (!net::isWouldBlock(error) && !net::isInterrupted(error)) {
            return false;
        } else if (!waitFor(net::WRITABLE, deadline)) {
            return false;
        }
    }
    return true;
}

std::optional<Bytes> RawPeer::receive(std::size_t count, std::chrono::milliseconds deadline) {
    Bytes bytes(count);
    std::size_t have = 0;
    const auto end = Clock::now() + deadline;
    while (have < count) {
        if (!waitFor(net::READABLE, end)) return std::nullopt;
        int error = 0;
        const long n = net::receiveSome(socket_, bytes.data() + have, count - have, error);
        // Zero is the end of the stream. Would-block and interrupted go back to waiting; bytes
        // already read are lost when this gives up.
        if (n == 0 || (n < 0 && !net::isWouldBlock(error) && !net::isInterrupted(error))) return std::nullopt;
        if (n > 0) have += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool RawPeer::waitClosed(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::uint8_t sink[4096];
    for (;;) {
        if (!waitFor(net::READABLE, end)) return false;
        int error = 0;
        const long n = net::receiveSome(socket_, sink, sizeof(sink), error);
        if (n == 0 || (n < 0 && !net::isWouldBlock(error) && !net::isInterrupted(error))) return true;
    }
}

// The input is 10 + 1 + 32 + 32 = 75 bytes. The role, and the sender's nonce coming first, make
// the two sides' proofs differ; the label stays the same when records are agreed.
Bytes expectedProof(const Bytes& secret, char role, const Bytes& senderNonce, const Bytes& receiverNonce) {
    Bytes input = textBytes("VSB2 proof");
    input.push_back(static_cast<std::uint8_t>(role));
    input.insert(input.end(), senderNonce.begin(), senderNonce.end());
    input.insert(input.end(), receiverNonce.begin(), receiverNonce.end());
    return hmacSha256(secret, input);
}

VeltroVirtualChannel::sockbridge::AeadKey frameKey(const Bytes& secret, const Bytes& connectingNonce,
                                                   const Bytes& listeningNonce, const std::string& label) {
    Bytes salt = connectingNonce;
    salt.insert(salt.end(), listeningNonce.begin(), listeningNonce.end());
    // Extract step: the salt is the HMAC key and the secret the data; swapped, the result would no
    // longer be HKDF.
    const Bytes pseudoRandomKey = hmacSha256(salt, secret);
    Bytes info = textBytes(label);
    info.push_back(1);
    const Bytes block = hmacSha256(pseudoRandomKey, info);
    VeltroVirtualChannel::sockbridge::AeadKey key{};
    std::copy_n(block.begin(), key.size(), key.begin());
    return key;
}

namespace {

VeltroVirtualChannel::sockbridge::AeadNonce nonceFor(std::uint64_t counter) {
    VeltroVirtualChannel::sockbridge::AeadNonce nonce{};
    // Big-endian into bytes 4 to 11, unlike the lengths: counter 258 puts 1 in byte 10 and 2 in
    // byte 11.
    for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(11 - i)] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Bytes lengthBytes(std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    // Lowest byte first: 300 becomes 2C 01 00 00.
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

}  // namespace

// Run it once per RawPeer, as the frame counters are not set back.
bool RawPeer::handshake(const Bytes& secret, const std::vector<Bytes>& messages, bool records) {
    const Bytes mark = textBytes("VSB3 rec");
    ownNonce_ = randomBytes(32);
    if (records) std::copy(mark.begin(), mark.end(), ownNonce_.end() - 8);
    Bytes hello = textBytes("VSB2");
    hello.insert(hello.end(), ownNonce_.begin(), ownNonce_.end());
    if (!send(hello)) return false;
    const auto theirHello = receive(36);
    if (!theirHello || !std::equal(hello.begin(), hello.begin() + 4, theirHello->begin())) return false;
    libraryNonce_.assign(theirHello->begin() + 4, theirHello->end());
    // Must be settled before the keys, whose labels name the version; receiveMessages() also
    // splits by it.
    records_ = records && std::equal(mark.begin(), mark.end(), libraryNonce_.end() - 8);
    const std::string version = records_ ? "VSB3" : "VSB2";
    sendKey_ = frameKey(secret, ownNonce_, libraryNonce_, version + " key C to S");
    receiveKey_ = frameKey(secret, ownNonce_, libraryNonce_, version + " key S to C");
    Bytes proof = expectedProof(secret, 'C', ownNonce_, libraryNonce_);
    for (const auto& message : messages) {
        // Needs sendKey_ from above. Each call uses up a counter, so three messages take 0, 1 and
        // 2 and the next frame() uses 3.
        const Bytes sealed = frame(message);
        proof.insert(proof.end(), sealed.begin(), sealed.end());
    }
    if (!send(proof)) return false;
    const auto theirProof = receive(32);
    return theirProof && *theirProof == expectedProof(secret, 'S', libraryNonce_, ownNonce_);
}

// The counter advances even if the frame is never sent, so leaving one out or swapping two makes
// the library's check fail.
Bytes RawPeer::frame(const Bytes& message) { return sealedFrame(sendKey_, sent_++, message); }

Bytes RawPeer::sealedFrame(const VeltroVirtualChannel::sockbridge::AeadKey& key, std::uint64_t counter,
                           const Bytes& message) {
    // The length counts the 16-byte tag but not itself: a message of 3 bytes gives 19, and 23
    // bytes in all.
    Bytes out = lengthBytes(message.size() + 16);
    Bytes body = message;
    body.resize(message.size() + 16);
    VeltroVirtualChannel::sockbridge::Aes256Gcm cipher(key);
    // Here out holds just the 4 length bytes, which are authenticated with the message, so the
    // body may be appended only afterwards.
    if (!cipher.seal(nonceFor(counter), out.data(), out.size(), body.data(), message.size(),
                     body.data() + message.size())) {
        ADD_FAILURE() << "AES-256-GCM failed";
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes RawPeer::plainFrame(const Bytes& message) {
    // Sized once and filled in place: growing the 4 length bytes by insert()
    // makes GCC 12 at -O3 report a false array-bounds warning.
    const Bytes length = lengthBytes(message.size());
    Bytes out(length.size() + message.size());
    std::copy(message.begin(), message.end(), std::copy(length.begin(), length.end(), out.begin()));
    return out;
}

std::optional<Bytes> RawPeer::receiveFrame(std::chrono::milliseconds deadline) {
    const auto header = receive(4, deadline);
    if (!header) return std::nullopt;
    const std::uint32_t size = static_cast<std::uint32_t>((*header)[0]) | static_cast<std::uint32_t>((*header)[1]) << 8 |
                               static_cast<std::uint32_t>((*header)[2]) << 16 |
                               static_cast<std::uint32_t>((*header)[3]) << 24;
    // Too short for a tag, and size - 16 below would wrap around. Exactly 16 is an empty message.
    if (size < 16) return std::nullopt;
    auto body = receive(size, deadline);
    if (!body) return std::nullopt;
    VeltroVirtualChannel::sockbridge::Aes256Gcm cipher(receiveKey_);
    const std::size_t messageSize = size - 16;
    // The counter must match the library's count of sent frames, so its frames have to be read
    // through here in order.
    if (!cipher.open(nonceFor(received_++), header->data(), header->size(), body->data(), messageSize,
                     body->data() + messageSize)) {
        return std::nullopt;
    }
    body->resize(messageSize);
    return body;
}

Bytes RawPeer::record(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const auto& message : messages) {
        const Bytes length = lengthBytes(message.size());
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), message.begin(), message.end());
    }
    return out;
}

std::optional<std::vector<Bytes>> RawPeer::receiveMessages(std::size_t count, std::chrono::milliseconds deadline) {
    std::vector<Bytes> messages;
    while (messages.size() < count) {
        // The deadline starts anew for each frame. A record is kept whole, so the result can hold
        // more than count messages.
        auto body = receiveFrame(deadline);
        if (!body) return std::nullopt;
        if (!records_) {
            messages.push_back(std::move(*body));
            continue;
        }
        std::size_t at = 0;
        // The body runs before the end is tested, so an empty record is refused rather than taken
        // as no messages.
        do {
            if (body->size() - at < 4) return std::nullopt;
            const std::size_t length = (*body)[at] | (*body)[at + 1] << 8 | (*body)[at + 2] << 16 |
                                       static_cast<std::size_t>((*body)[at + 3]) << 24;
            at += 4;
            // Compared with the bytes left, as at + length could wrap where size_t has 32 bits.
            if (length > body->size() - at) return std::nullopt;
            messages.emplace_back(body->begin() + static_cast<std::ptrdiff_t>(at),
                                  body->begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        } while (at < body->size());
    }
    return messages;
}

}  // namespace veltro::test::sockbridge
