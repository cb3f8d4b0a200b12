#include "FrameCodec.h"

#include <algorithm>
#include <limits>

namespace VeltroVirtualChannel::sockbridge {

namespace {
// The first reservation for a body: small frames get exactly their size.
constexpr std::size_t FIRST_RESERVE = 64 * 1024;
}  // namespace

void encodeFrameLength(std::uint32_t length, std::uint8_t* header) {
    header[0] = static_cast<std::uint8_t>(length);
    header[1] = static_cast<std::uint8_t>(length >> 8);
    header[2] = static_cast<std::uint8_t>(length >> 16);
    header[3] = static_cast<std::uint8_t>(length >> 24);
}

std::uint32_t decodeFrameLength(const std::uint8_t* header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

std::vector<std::uint8_t> makeFrame(const std::uint8_t* data, std::uint32_t size) {
    // Appended rather than sized up front: only the tag's room is filled with
    // zeros, not the message's, which is about to be copied over them.
    std::vector<std::uint8_t> frame;
    frame.reserve(FRAME_HEADER_SIZE + size + SEAL_TAG_SIZE);
    frame.resize(FRAME_HEADER_SIZE);
    encodeFrameLength(static_cast<std::uint32_t>(size + SEAL_TAG_SIZE), frame.data());
    if (size > 0) frame.insert(frame.end(), data, data + size);
    frame.resize(frame.size() + SEAL_TAG_SIZE);
    return frame;
}

AeadNonce frameNonce(std::uint64_t counter) {
    AeadNonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[AEAD_NONCE_SIZE - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

bool FrameSealer::seal(std::vector<std::uint8_t>& frame) {
    if (frame.size() < FRAME_HEADER_SIZE + SEAL_TAG_SIZE || counter_ == std::numeric_limits<std::uint64_t>::max())
        return false;
    const std::size_t messageSize = frame.size() - FRAME_HEADER_SIZE - SEAL_TAG_SIZE;
    std::uint8_t* message = frame.data() + FRAME_HEADER_SIZE;
    if (!cipher_.seal(frameNonce(counter_), frame.data(), FRAME_HEADER_SIZE, message, messageSize,
                      message + messageSize))
        return false;
    ++counter_;
    return true;
}

bool FrameOpener::open(std::vector<std::uint8_t>& body) {
    if (failed_ || body.size() < SEAL_TAG_SIZE || body.size() > MAX_SEALED_FRAME_SIZE ||
        counter_ == std::numeric_limits<std::uint64_t>::max()) {
        failed_ = true;
        return false;
    }
    std::uint8_t header[FRAME_HEADER_SIZE];
    encodeFrameLength(static_cast<std::uint32_t>(body.size()), header);
    const std::size_t messageSize = body.size() - SEAL_TAG_SIZE;
    if (!cipher_.open(frameNonce(counter_), header, FRAME_HEADER_SIZE, body.data(), messageSize,
                      body.data() + messageSize)) {
        failed_ = true;
        return false;
    }
    ++counter_;
    body.resize(messageSize);
    return true;
}

bool FrameReader::feed(const std::uint8_t* data, std::size_t size, Frames& frames) {
    std::size_t used = 0;
    while (used < size && !failed_) {
        if (!inBody_) {
            const std::size_t take = std::min(FRAME_HEADER_SIZE - headerHave_, size - used);
            std::copy_n(data + used, take, header_ + headerHave_);
            headerHave_ += take;
            used += take;
            if (headerHave_ == FRAME_HEADER_SIZE) startFrame(frames);
        } else {
            const std::size_t take = std::min<std::size_t>(length_ - body_.size(), size - used);
            reserveFor(body_.size() + take);
            body_.insert(body_.end(), data + used, data + used + take);
            used += take;
            finishIfWhole(frames);
        }
    }
    return !failed_;
}

void FrameReader::startFrame(Frames& frames) {
    headerHave_ = 0;
    length_ = decodeFrameLength(header_);
    if (length_ > maxFrameSize_) {
        failed_ = true;
        rejectedLength_ = length_;
        return;
    }
    body_ = Frame();
    inBody_ = true;
    finishIfWhole(frames);  // a frame of length 0
}

void FrameReader::reserveFor(std::size_t needed) {
    if (needed <= body_.capacity()) return;
    const std::size_t grown = std::max({needed, 2 * body_.capacity(), std::min<std::size_t>(FIRST_RESERVE, length_)});
    body_.reserve(std::min<std::size_t>(grown, length_));
}

void FrameReader::finishIfWhole(Frames& frames) {
    if (body_.size() != length_) return;
    frames.push_back(std::move(body_));
    body_ = Frame();
    inBody_ = false;
}

std::span<std::uint8_t> FrameReader::bodyRoom(std::size_t limit) {
    const std::size_t count = std::min(bodyRemaining(), limit);
    if (count == 0) return {};
    roomStart_ = body_.size();
    reserveFor(roomStart_ + count);
    body_.resize(roomStart_ + count);
    return {body_.data() + roomStart_, count};
}

void FrameReader::commitBody(std::size_t count, Frames& frames) {
    if (!inBody_ || failed_ || roomStart_ + count > body_.size()) return;
    body_.resize(roomStart_ + count);
    finishIfWhole(frames);
}

}  // namespace VeltroVirtualChannel::sockbridge
