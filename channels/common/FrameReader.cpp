#include "FrameReader.h"

#include <algorithm>

namespace VeltroVirtualChannel::channels {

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

bool FrameReader::feed(const std::uint8_t* data, std::size_t size, Frames& frames) {
    std::size_t used = 0;
    while (used < size && !failed()) {
        if (!inBody_) {
            const std::size_t take = std::min(FRAME_LENGTH_SIZE - headerHave_, size - used);
            std::copy_n(data + used, take, header_ + headerHave_);
            headerHave_ += take;
            used += take;
            if (headerHave_ == FRAME_LENGTH_SIZE) startFrame(frames);
        } else {
            if (body_.empty() && !checkFirst(data[used])) break;
            const std::size_t take = std::min<std::size_t>(length_ - body_.size(), size - used);
            reserveFor(body_.size() + take);
            body_.insert(body_.end(), data + used, data + used + take);
            used += take;
            finishIfWhole(frames);
        }
    }
    return !failed();
}

void FrameReader::startFrame(Frames& frames) {
    headerHave_ = 0;
    length_ = decodeFrameLength(header_);
    if (length_ > maxFrameSize_ || length_ < minFrameSize_) {
        fault_ = length_ > maxFrameSize_ ? Fault::TooLong : Fault::TooShort;
        rejectedLength_ = length_;
        return;
    }
    body_ = Frame();
    inBody_ = true;
    finishIfWhole(frames);  // a frame of length 0
}

bool FrameReader::checkFirst(std::uint8_t first) {
    if (firstByteCheck_ == nullptr || firstByteCheck_(first)) return true;
    fault_ = Fault::FirstRefused;
    rejectedFirst_ = first;
    return false;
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
    if (firstByteCheck_ != nullptr && body_.empty()) return {};
    const std::size_t count = std::min(bodyRemaining(), limit);
    if (count == 0) return {};
    roomStart_ = body_.size();
    reserveFor(roomStart_ + count);
    body_.resize(roomStart_ + count);
    return {body_.data() + roomStart_, count};
}

void FrameReader::commitBody(std::size_t count, Frames& frames) {
    if (!inBody_ || failed() || roomStart_ + count > body_.size()) return;
    body_.resize(roomStart_ + count);
    finishIfWhole(frames);
}

}  // namespace VeltroVirtualChannel::channels
