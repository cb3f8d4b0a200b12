// Puts the DATA frames of one direction back into whole messages.
//
// A message is one DATA frame with FIRST and LAST, or a FIRST frame, middle
// frames and a LAST frame; the pieces add up to the total announced in FIRST
// exactly. Anything else (a piece without an open message, a FIRST while one
// is open, pieces beyond the total, a LAST short of it, unknown flag bits, a
// total above MESSAGE_MAX, a piece above PIECE_MAX, a body cut short) breaks
// the assembler: the link must close, and nothing of the open message is
// handed out. The buffer grows with the pieces that arrive (doubling, never
// beyond the total), so a FIRST alone pins no memory. One assembler per
// direction of a link, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VeltroVirtualChannel::rdpbridge {

class MessageAssembler {
public:
    enum class Fault : std::uint8_t {
        None,
        Malformed,            // no flags byte, or FIRST without its total
        UnknownFlags,         // a flag bit other than FIRST and LAST
        PieceTooLarge,        // more than PIECE_MAX bytes
        TotalTooLarge,        // a total above MESSAGE_MAX
        PieceWithoutMessage,  // a middle or LAST frame with no message open
        FirstWhileOpen,       // a FIRST before the open message's LAST
        BeyondTotal,          // the pieces add up to more than the total
        LastShort,            // LAST before the pieces reach the total
    };
    enum class Step : std::uint8_t {
        More,      // the frame was taken; the message is not whole yet
        Complete,  // `message` holds a whole message
        Broken,    // fault() says why; nothing more is taken
    };

    // Takes the body of one DATA frame (after its type byte). On Complete,
    // `message` holds the message (its earlier contents replaced) and
    // `cost` the credit its frames took (the sum of their lengths).
    Step take(const std::uint8_t* body, std::size_t size, std::vector<std::uint8_t>& message, std::uint64_t& cost);

    Fault fault() const { return fault_; }
    static const char* faultText(Fault fault);
    // True while a FIRST has come and its LAST not yet.
    bool open() const { return open_; }
    std::size_t heldBytes() const { return buffer_.capacity(); }

private:
    Step fail(Fault fault);

    std::vector<std::uint8_t> buffer_;
    std::uint32_t total_ = 0;
    std::uint64_t cost_ = 0;
    bool open_ = false;
    Fault fault_ = Fault::None;
};

}  // namespace VeltroVirtualChannel::rdpbridge
