// Splits a received byte stream into frames: a 4-byte little-endian length,
// then that many bytes. Free of sockets, fed with whatever pieces arrive.
//
// A length above the maximum fails the reader before any memory is set aside
// for the frame. The body's buffer grows with the bytes that actually arrive
// (doubling, never beyond the announced length), so a header alone pins no
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Wire.h"

namespace VeltroVirtualChannel::sockbridge {

class FrameReader {
public:
    using Frame = std::vector<std::uint8_t>;
    using Frames = std::vector<Frame>;

    explicit FrameReader(std::uint32_t maxFrameSize = MAX_FRAME_SIZE) : maxFrameSize_(maxFrameSize) {}

    // Takes all `size` bytes and appends every frame they complete to
    // `frames`. Returns false, taking nothing more from then on, once a header
    // announces more than the maximum.
    bool feed(const std::uint8_t* data, std::size_t size, Frames& frames);

    // The bytes still missing from the frame whose body is being read; 0
    // between frames.
    std::size_t bodyRemaining() const { return inBody_ && !failed_ ? length_ - body_.size() : 0; }
    // Room for up to `limit` further body bytes to be received in place; empty
    // unless a body is being read. Follow it with commitBody.
    std::span<std::uint8_t> bodyRoom(std::size_t limit);
    // `count` bytes (at most the size of the last bodyRoom) were written there.
    void commitBody(std::size_t count, Frames& frames);

    bool failed() const { return failed_; }
    // The length announced by the header that failed the reader.
    std::uint32_t rejectedLength() const { return rejectedLength_; }
    std::uint32_t maxFrameSize() const { return maxFrameSize_; }
    // Memory held for the frame in progress.
    std::size_t heldBytes() const { return body_.capacity(); }

private:
    void startFrame(Frames& frames);
    void reserveFor(std::size_t needed);
    void finishIfWhole(Frames& frames);

    std::uint32_t maxFrameSize_;
    std::uint8_t header_[FRAME_HEADER_SIZE] = {};
    std::size_t headerHave_ = 0;
    bool inBody_ = false;
    std::uint32_t length_ = 0;
    Frame body_;
    std::size_t roomStart_ = 0;
    bool failed_ = false;
    std::uint32_t rejectedLength_ = 0;
};

}  // namespace VeltroVirtualChannel::sockbridge
