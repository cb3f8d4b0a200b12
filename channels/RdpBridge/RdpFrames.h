// The RdpBridge frame codec, free of sockets and of everything but the
// standard library (the client's plug-in links it inside the remote-desktop
// client): the frame reader, the builders of every frame, and HELLO's parser
// and checks. RdpWire.h has the layout; MessageAssembler.h and Credit.h the
// rules for DATA and CREDIT.
//
// Contract: a receiver feeds whatever pieces of the stream arrive to one
// RdpFrameReader per direction of a link; the reader hands out whole frames
// whose length and type it checked, or a reason for closing the link. Builders
// return the frame's whole bytes, its length field first, ready to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RdpWire.h"
#include "channels/common/FrameReader.h"

namespace VeltroVirtualChannel::rdpbridge {

using Bytes = std::vector<std::uint8_t>;

// One received frame: its type, and the bytes after the type.
struct Frame {
    Bytes bytes;  // the type byte, then the body (what the length counted)
    FrameType type() const { return static_cast<FrameType>(bytes[0]); }
    const std::uint8_t* body() const { return bytes.data() + 1; }
    std::size_t bodySize() const { return bytes.size() - 1; }
    // The length it had on the wire, which is what a DATA frame costs in credit.
    std::uint32_t length() const { return static_cast<std::uint32_t>(bytes.size()); }
};

// Frames from a byte stream of arbitrary pieces. A length outside
// 1..FRAME_MAX or an unknown type fails the reader before any memory is set
// aside for the frame; it then takes nothing more.
class RdpFrameReader {
public:
    RdpFrameReader();
    // Appends every frame the bytes complete to `frames`; false once failed.
    bool feed(const std::uint8_t* data, std::size_t size, std::vector<Frame>& frames);
    bool failed() const { return reader_.failed(); }
    // Why it failed, in a line for the log ("frame length 0 ...").
    std::string fault() const;
    std::size_t heldBytes() const { return reader_.heldBytes(); }

private:
    channels::FrameReader reader_;
    channels::FrameReader::Frames raw_;
};

// The whole bytes of a frame of `type` with `body`.
Bytes buildFrame(FrameType type, const std::uint8_t* body, std::size_t size);
Bytes buildCredit(std::uint32_t room);
Bytes buildPing(std::uint64_t token);
Bytes buildPong(std::uint64_t token);
// `text` made printable ASCII (other bytes become '?') and cut to
// REFUSED_TEXT_MAX; an empty text becomes "refused".
Bytes buildRefused(std::string_view text);
// One DATA frame: the piece `size` bytes at `piece` (at most PIECE_MAX), with
// `total` written when `first` is set.
Bytes buildData(bool first, bool last, std::uint32_t total, const std::uint8_t* piece, std::size_t size);

// The largest piece a sender cuts when its peer granted `window`: PIECE_MAX,
// or less when a frame of PIECE_MAX would cost more than the whole window.
std::size_t pieceLimit(std::uint32_t window);

// The frames of one message, cut into pieces of `pieceSize` (pieceLimit):
// one DATA frame with FIRST and LAST for a message of up to that size (0
// too), else a FIRST frame, middle frames and a LAST frame. The message must
// stay in place while the splitter is used.
class MessageSplitter {
public:
    // `size` at most MESSAGE_MAX; `pieceSize` 1 to PIECE_MAX.
    MessageSplitter(const std::uint8_t* message, std::uint32_t size, std::size_t pieceSize = PIECE_MAX)
        : message_(message), size_(size), pieceSize_(pieceSize) {}
    bool done() const { return started_ && offset_ == size_; }
    // The length (the credit cost) of the frame next() gives.
    std::uint32_t nextCost() const;
    Bytes next();

private:
    std::size_t nextPiece() const;

    const std::uint8_t* message_;
    std::uint32_t size_;
    std::size_t pieceSize_;
    std::size_t offset_ = 0;
    bool started_ = false;
};
// The credit that a message of `size` bytes costs, over all its frames.
std::uint64_t messageCost(std::uint32_t size, std::size_t pieceSize = PIECE_MAX);

// HELLO.
struct Hello {
    std::uint16_t version = WIRE_VERSION;
    std::uint16_t flags = 0;
    std::uint32_t window = WINDOW_MIN;
    std::string clientName;
    std::string agentVersion;
};

enum class HelloFault : std::uint8_t {
    None,
    Malformed,        // too short, a field cut short, or bytes after the last field
    BadMagic,
    OtherVersion,
    WindowOutOfBounds,
    BadClientName,    // empty, longer than 32, or a byte outside A-Z a-z 0-9 _ . -
    BadAgentVersion,  // longer than 32 or not printable ASCII
    OtherClient,      // a well-formed name, but not the receiver's client type
};
// A line for the log and for REFUSED.
const char* helloFaultText(HelloFault fault);

bool validClientName(std::string_view name);
bool validAgentVersion(std::string_view version);

// The HELLO of `hello`; the fields must be valid (checkHello).
Bytes buildHello(const Hello& hello);

struct HelloParse {
    std::optional<Hello> hello;  // empty unless fault is None
    HelloFault fault = HelloFault::None;
};
// Parses and checks a HELLO body: the magic, the version, the window's bounds
// and both texts. With a non-empty `ownClientName` the name must be it.
HelloParse parseHello(const std::uint8_t* body, std::size_t size, std::string_view ownClientName = {});
// The checks of parseHello on fields in hand (for a HELLO about to be sent).
HelloFault checkHello(const Hello& hello, std::string_view ownClientName = {});

// REFUSED: its text, or empty when the body is malformed (length 0 or above
// REFUSED_TEXT_MAX, cut short, trailing bytes, a byte not printable).
std::optional<std::string> parseRefused(const std::uint8_t* body, std::size_t size);
// CREDIT, PING and PONG: their number, or empty when the body has another size.
std::optional<std::uint32_t> parseCredit(const std::uint8_t* body, std::size_t size);
std::optional<std::uint64_t> parseToken(const std::uint8_t* body, std::size_t size);

}  // namespace VeltroVirtualChannel::rdpbridge
