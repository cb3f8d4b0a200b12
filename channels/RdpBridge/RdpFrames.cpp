/*
 * Turns fields into frame bytes and back, with numbers written lowest byte first. Builders start
 * from frameStart(), which writes the length and the type, and then append the body; parsers of
 * bodies read through a Cursor and accept a body only when it has exactly the expected extent.
 * MessageSplitter cuts a message into DATA frames and tells the credit cost of each before it is
 * built. What buildHello() and buildRefused() write has to stay within what parseHello() and
 * parseRefused() accept, so change each pair together.
 */
#include "RdpFrames.h"

#include <algorithm>

namespace VeltroVirtualChannel::rdpbridge {

namespace {

// Lowest byte first, whatever the machine's own order: 0x1234 goes out as 34 12.
void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void putU32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void putU64(Bytes& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads fields front to back; any read past the end marks the whole parse bad.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return used_ == size_; }
    const std::uint8_t* take(std::size_t count) {
        // used_ never passes size_, so the subtraction cannot wrap, while used_ + count could.
        // Once a read has failed, each later one fails too, even of 0 bytes, so callers may read
        // several fields and ask ok() once.
        if (!ok_ || size_ - used_ < count) {
            ok_ = false;
            return nullptr;
        }
        const std::uint8_t* at = data_ + used_;
        used_ += count;
        return at;
    }
    // Gives 0 when the bytes are not there, which looks like a real 0; ok() tells the two apart.
    // At most 8 bytes fit the result.
    std::uint64_t number(std::size_t bytes) {
        const std::uint8_t* at = take(bytes);
        std::uint64_t value = 0;
        for (std::size_t i = 0; at != nullptr && i < bytes; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        return value;
    }
    std::string text() {
        // One length byte, then that many characters. If the length byte itself is missing,
        // number() gives 0, but take(0) still returns null because the cursor has already failed.
        const std::size_t length = static_cast<std::size_t>(number(1));
        const std::uint8_t* at = take(length);
        return at == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(at), length);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
// as positive ones above 0x7e.
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// The bytes of a frame's header and type, with room reserved for `bodySize`.
Bytes frameStart(FrameType type, std::size_t bodySize) {
    Bytes out;
    out.reserve(LENGTH_SIZE + 1 + bodySize);
    // The length counts the type byte and the body but not itself: a PING with its 8-byte token
    // has length 9 and takes 13 bytes in all. The caller must append exactly bodySize bytes, or
    // the receiver loses the frame boundaries.
    putU32(out, static_cast<std::uint32_t>(1 + bodySize));
    out.push_back(static_cast<std::uint8_t>(type));
    return out;
}

Bytes tokenFrame(FrameType type, std::uint64_t token) {
    Bytes out = frameStart(type, 8);
    putU64(out, token);
    return out;
}

}  // namespace

// The minimum length of 1 is what lets Frame::type() read bytes[0] and bodySize() subtract 1
// without a check.
RdpFrameReader::RdpFrameReader() : reader_(FRAME_MAX, 1, &knownFrameType) {}

bool RdpFrameReader::feed(const std::uint8_t* data, std::size_t size, std::vector<Frame>& frames) {
    const bool ok = reader_.feed(data, size, raw_);
    // Frames in raw_ are passed on even when feed() reports a failure, so a caller may get frames
    // together with false. raw_ is then cleared, as its entries have been moved from.
    for (auto& bytes : raw_) frames.push_back(Frame{std::move(bytes)});
    raw_.clear();
    return ok;
}

std::string RdpFrameReader::fault() const {
    using Fault = channels::FrameReader::Fault;
    switch (reader_.fault()) {
    case Fault::None: return {};
    case Fault::TooShort: return "frame length 0";
    case Fault::TooLong: return "frame length " + std::to_string(reader_.rejectedLength()) + " above " + std::to_string(FRAME_MAX);
    case Fault::FirstRefused: return "unknown frame type " + std::to_string(reader_.rejectedFirstByte());
    }
    return "broken frame";
}

Bytes buildFrame(FrameType type, const std::uint8_t* body, std::size_t size) {
    Bytes out = frameStart(type, size);
    out.insert(out.end(), body, body + size);
    return out;
}

Bytes buildCredit(std::uint32_t room) {
    Bytes out = frameStart(FrameType::Credit, 4);
    putU32(out, room);
    return out;
}

Bytes buildPing(std::uint64_t token) { return tokenFrame(FrameType::Ping, token); }

Bytes buildPong(std::uint64_t token) { return tokenFrame(FrameType::Pong, token); }

Bytes buildRefused(std::string_view text) {
    std::string clean(text.substr(0, REFUSED_TEXT_MAX));
    std::replace_if(clean.begin(), clean.end(), [](char c) { return !printable(c); }, '?');
    // parseRefused() rejects an empty text, so one is never sent.
    if (clean.empty()) clean = "refused";
    Bytes out = frameStart(FrameType::Refused, 1 + clean.size());
    out.push_back(static_cast<std::uint8_t>(clean.size()));
    out.insert(out.end(), clean.begin(), clean.end());
    return out;
}

Bytes buildData(bool first, bool last, std::uint32_t total, const std::uint8_t* piece, std::size_t size) {
    Bytes out = frameStart(FrameType::Data, DATA_FLAGS_SIZE + (first ? DATA_TOTAL_SIZE : 0) + size);
    out.push_back(static_cast<std::uint8_t>((first ? DATA_FIRST : 0) | (last ? DATA_LAST : 0)));
    if (first) putU32(out, total);
    out.insert(out.end(), piece, piece + size);
    return out;
}

std::size_t pieceLimit(std::uint32_t window) {
    // The head is type, flags and total, 6 bytes, so a window of 65536 gives pieces of at most
    // 65530. A window of 6 or less would make the subtraction wrap or give 0; the result stays at
    // least 1 so that a splitter moves forward.
    const std::size_t head = 1 + DATA_FLAGS_SIZE + DATA_TOTAL_SIZE;
    return window <= head ? 1 : std::min<std::size_t>(PIECE_MAX, window - head);
}

std::size_t MessageSplitter::nextPiece() const { return std::min<std::size_t>(pieceSize_, size_ - offset_); }

std::uint32_t MessageSplitter::nextCost() const {
    // Depends on started_, so ask before next(), which sets it. The sum leaves out the length
    // field, as Frame::length() and the cost in MessageAssembler::take() do.
    return static_cast<std::uint32_t>(1 + DATA_FLAGS_SIZE + (started_ ? 0 : DATA_TOTAL_SIZE) + nextPiece());
}

Bytes MessageSplitter::next() {
    // Call only while done() is false: after the end this would give one more empty LAST frame,
    // which the receiver treats as a piece without a message. An empty message has offset 0 equal
    // to size 0, so its single frame carries both FIRST and LAST.
    const std::size_t piece = nextPiece();
    const bool first = !started_;
    started_ = true;
    Bytes out = buildData(first, offset_ + piece == size_, size_, message_ + offset_, piece);
    offset_ += piece;
    return out;
}

std::uint64_t messageCost(std::uint32_t size, std::size_t pieceSize) {
    // Rounds up in 64 bits so that the sum cannot wrap; pieceSize must not be 0. For 10 bytes in
    // pieces of 4 that is 3 pieces and a cost of 10 + 3 * 2 + 4 = 20, the same as the nextCost()
    // values 10, 6 and 4 added up. An empty message still costs one frame, 6.
    const std::uint64_t pieces = size == 0 ? 1 : (std::uint64_t{size} + pieceSize - 1) / pieceSize;
    return std::uint64_t{size} + pieces * (1 + DATA_FLAGS_SIZE) + DATA_TOTAL_SIZE;
}

const char* helloFaultText(HelloFault fault) {
    switch (fault) {
    case HelloFault::None: return "";
    case HelloFault::Malformed: return "malformed HELLO";
    case HelloFault::BadMagic: return "HELLO without the VRD1 magic";
    case HelloFault::OtherVersion: return "HELLO of another wire version";
    case HelloFault::WindowOutOfBounds: return "HELLO window outside 64 KiB to 64 MiB";
    case HelloFault::BadClientName: return "HELLO with a malformed client name";
    case HelloFault::BadAgentVersion: return "HELLO with a malformed agent version";
    case HelloFault::OtherClient: return "HELLO names another client type";
    }
    return "bad HELLO";
}

bool validClientName(std::string_view name) {
    if (name.empty() || name.size() > CLIENT_NAME_MAX) return false;
    // Explicit ranges do not depend on the locale, as isalnum() does. They also leave out '/',
    // which matters because RdpBridge::Start() puts the name into a socket path.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

bool validAgentVersion(std::string_view version) {
    // An empty version passes, unlike an empty client name.
    return version.size() <= AGENT_VERSION_MAX && std::all_of(version.begin(), version.end(), printable);
}

HelloFault checkHello(const Hello& hello, std::string_view ownClientName) {
    // The first failing check decides the fault that is reported, so the version comes before
    // fields whose meaning depends on it.
    if (hello.version != WIRE_VERSION) return HelloFault::OtherVersion;
    if (hello.window < WINDOW_MIN || hello.window > WINDOW_MAX) return HelloFault::WindowOutOfBounds;
    if (!validClientName(hello.clientName)) return HelloFault::BadClientName;
    if (!validAgentVersion(hello.agentVersion)) return HelloFault::BadAgentVersion;
    if (!ownClientName.empty() && hello.clientName != ownClientName) return HelloFault::OtherClient;
    return HelloFault::None;
}

Bytes buildHello(const Hello& hello) {
    Bytes body(std::begin(HELLO_MAGIC), std::end(HELLO_MAGIC));
    putU16(body, hello.version);
    putU16(body, hello.flags);
    putU32(body, hello.window);
    // Each text's size is narrowed to one byte, which is why the fields must have passed
    // checkHello(). With the name "ab" and the version "1", 13 bytes follow the magic: 2 + 2 + 4 +
    // 1 + 2 + 1 + 1.
    body.push_back(static_cast<std::uint8_t>(hello.clientName.size()));
    body.insert(body.end(), hello.clientName.begin(), hello.clientName.end());
    body.push_back(static_cast<std::uint8_t>(hello.agentVersion.size()));
    body.insert(body.end(), hello.agentVersion.begin(), hello.agentVersion.end());
    return buildFrame(FrameType::Hello, body.data(), body.size());
}

HelloParse parseHello(const std::uint8_t* body, std::size_t size, std::string_view ownClientName) {
    Cursor cursor(body, size);
    const std::uint8_t* magic = cursor.take(sizeof(HELLO_MAGIC));
    if (magic == nullptr) return {std::nullopt, HelloFault::Malformed};
    if (!std::equal(magic, magic + sizeof(HELLO_MAGIC), HELLO_MAGIC)) return {std::nullopt, HelloFault::BadMagic};
    Hello hello;
    // A body that ends here reads as version 0. The ok() test below keeps that from being reported
    // as another version; it ends up as Malformed instead.
    hello.version = static_cast<std::uint16_t>(cursor.number(2));
    // Another version may lay out the rest differently: it is refused as such.
    if (cursor.ok() && hello.version != WIRE_VERSION) return {std::nullopt, HelloFault::OtherVersion};
    hello.flags = static_cast<std::uint16_t>(cursor.number(2));
    hello.window = static_cast<std::uint32_t>(cursor.number(4));
    hello.clientName = cursor.text();
    hello.agentVersion = cursor.text();
    // One test covers all the reads above, since a failed cursor stays failed. Bytes left over are
    // refused too, so a field cannot be added at the end without a new wire version.
    if (!cursor.ok() || !cursor.atEnd()) return {std::nullopt, HelloFault::Malformed};
    const HelloFault fault = checkHello(hello, ownClientName);
    if (fault != HelloFault::None) return {std::nullopt, fault};
    return {std::move(hello), HelloFault::None};
}

std::optional<std::string> parseRefused(const std::uint8_t* body, std::size_t size) {
    Cursor cursor(body, size);
    std::string text = cursor.text();
    if (!cursor.ok() || !cursor.atEnd() || text.empty() || text.size() > REFUSED_TEXT_MAX) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), printable)) return std::nullopt;
    return text;
}

std::optional<std::uint32_t> parseCredit(const std::uint8_t* body, std::size_t size) {
    // With the size exact, the read cannot fail, and a credit of 0 stays distinct from a malformed
    // body.
    if (size != 4) return std::nullopt;
    return static_cast<std::uint32_t>(Cursor(body, size).number(4));
}

std::optional<std::uint64_t> parseToken(const std::uint8_t* body, std::size_t size) {
    if (size != 8) return std::nullopt;
    return Cursor(body, size).number(8);
}

}  // namespace VeltroVirtualChannel::rdpbridge
