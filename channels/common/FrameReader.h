// Splits a received byte stream into frames: a 4-byte little-endian length,
// then that many bytes. Fed with whatever pieces arrive. Both channel
// libraries frame their links so; plain C++ and the standard library only, so
// that a remote-desktop client's plug-in may link it too.
//
// A length outside [minFrameSize, maxFrameSize], or a first body byte that the
// optional check refuses, fails the reader before any memory is set aside for
// the frame. The body's buffer grows with the bytes that actually arrive
// (doubling, never beyond the announced length), so a header alone pins no
// memory. One reader per direction of one link, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace VeltroVirtualChannel::channels {

inline constexpr std::size_t FRAME_LENGTH_SIZE = 4;

// The 4-byte little-endian length that starts a frame.
void encodeFrameLength(std::uint32_t length, std::uint8_t* header);
std::uint32_t decodeFrameLength(const std::uint8_t* header);

class FrameReader {
public:
    using Frame = std::vector<std::uint8_t>;
    using Frames = std::vector<Frame>;
    // Whether a frame may start with this byte.
    using FirstByteCheck = bool (*)(std::uint8_t first);

    enum class Fault : std::uint8_t {
        None,
        TooLong,        // the header announced more than maxFrameSize
        TooShort,       // ... less than minFrameSize
        FirstRefused,   // the check refused the frame's first byte
    };

    explicit FrameReader(std::uint32_t maxFrameSize, std::uint32_t minFrameSize = 0,
                         FirstByteCheck firstByteCheck = nullptr)
        : maxFrameSize_(maxFrameSize), minFrameSize_(minFrameSize), firstByteCheck_(firstByteCheck) {}

    // Takes all `size` bytes and appends every frame they complete to
    // `frames`. Returns false, taking nothing more from then on, once a frame
    // is refused (fault()).
    bool feed(const std::uint8_t* data, std::size_t size, Frames& frames);

    // The bytes still missing from the frame whose body is being read; 0
    // between frames.
    std::size_t bodyRemaining() const { return inBody_ && !failed() ? length_ - body_.size() : 0; }
    // Room for up to `limit` further body bytes to be received in place; empty
    // unless a body is being read whose first byte has arrived (a reader with
    // a first-byte check takes that byte through feed). Follow it with
    // commitBody.
    std::span<std::uint8_t> bodyRoom(std::size_t limit);
    // `count` bytes (at most the size of the last bodyRoom) were written there.
    void commitBody(std::size_t count, Frames& frames);

    bool failed() const { return fault_ != Fault::None; }
    Fault fault() const { return fault_; }
    // The length announced by the header that failed the reader.
    std::uint32_t rejectedLength() const { return rejectedLength_; }
    // The first byte that the check refused.
    std::uint8_t rejectedFirstByte() const { return rejectedFirst_; }
    std::uint32_t maxFrameSize() const { return maxFrameSize_; }
    // Memory held for the frame in progress.
    std::size_t heldBytes() const { return body_.capacity(); }

private:
    void startFrame(Frames& frames);
    bool checkFirst(std::uint8_t first);
    void reserveFor(std::size_t needed);
    void finishIfWhole(Frames& frames);

    std::uint32_t maxFrameSize_;
    std::uint32_t minFrameSize_;
    FirstByteCheck firstByteCheck_;
    std::uint8_t header_[FRAME_LENGTH_SIZE] = {};
    std::size_t headerHave_ = 0;
    bool inBody_ = false;
    std::uint32_t length_ = 0;
    Frame body_;
    std::size_t roomStart_ = 0;
    Fault fault_ = Fault::None;
    std::uint32_t rejectedLength_ = 0;
    std::uint8_t rejectedFirst_ = 0;
};

}  // namespace VeltroVirtualChannel::channels
