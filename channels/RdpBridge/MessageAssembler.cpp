/*
 * Checks each DATA frame against the state left by the frames before it, then appends its piece to
 * one buffer until a LAST frame hands that buffer over. take() does this work and sends each new
 * fault through fail() before the piece is copied, so the buffer never holds more than the
 * announced total. A fault stays set for good, so frames must arrive in the order they were cut,
 * and after a bad one only a new object can go on.
 */
#include "MessageAssembler.h"

#include <algorithm>

#include "RdpWire.h"

namespace VeltroVirtualChannel::rdpbridge {

MessageAssembler::Step MessageAssembler::fail(Fault fault) {
    fault_ = fault;
    open_ = false;
    buffer_ = std::vector<std::uint8_t>();  // its memory too
    return Step::Broken;
}

MessageAssembler::Step MessageAssembler::take(const std::uint8_t* body, std::size_t size,
                                              std::vector<std::uint8_t>& message, std::uint64_t& cost) {
    if (fault_ != Fault::None) return Step::Broken;
    if (size < DATA_FLAGS_SIZE) return fail(Fault::Malformed);
    const std::uint8_t flags = body[0];
    if ((flags & ~(DATA_FIRST | DATA_LAST)) != 0) return fail(Fault::UnknownFlags);
    const bool first = (flags & DATA_FIRST) != 0;
    const bool last = (flags & DATA_LAST) != 0;
    std::size_t head = DATA_FLAGS_SIZE;
    if (first) {
        if (open_) return fail(Fault::FirstWhileOpen);
        if (size < DATA_FLAGS_SIZE + DATA_TOTAL_SIZE) return fail(Fault::Malformed);
        total_ = static_cast<std::uint32_t>(body[1]) | static_cast<std::uint32_t>(body[2]) << 8 |
                 static_cast<std::uint32_t>(body[3]) << 16 | static_cast<std::uint32_t>(body[4]) << 24;
        if (total_ > MESSAGE_MAX) return fail(Fault::TotalTooLarge);
        head += DATA_TOTAL_SIZE;
        open_ = true;
        cost_ = 0;
        buffer_.clear();
    } else if (!open_) {
        return fail(Fault::PieceWithoutMessage);
    }
    const std::size_t piece = size - head;
    if (piece > PIECE_MAX) return fail(Fault::PieceTooLarge);
    // The buffer never holds more than total_, so this subtraction cannot wrap. A frame without
    // LAST may already reach the total; the LAST that follows must then carry an empty piece.
    if (piece > total_ - buffer_.size()) return fail(Fault::BeyondTotal);
    if (last && buffer_.size() + piece != total_) return fail(Fault::LastShort);
    const std::size_t needed = buffer_.size() + piece;
    // Doubling keeps reallocations few, and the total caps it: with 40 bytes held in a capacity of
    // 40, a piece of 10 and a total of 100, min(max(50, 80), 100) reserves 80.
    if (needed > buffer_.capacity())
        buffer_.reserve(std::min<std::size_t>(std::max(needed, 2 * buffer_.capacity()), total_));
    buffer_.insert(buffer_.end(), body + head, body + size);
    cost_ += 1 + size;  // the frame's length: its type byte and its body
    if (!last) return Step::More;
    open_ = false;
    message = std::move(buffer_);
    // The memory now belongs to the caller. A fresh vector gives the next FIRST a known state and
    // keeps heldBytes() from depending on what the move left behind.
    buffer_ = std::vector<std::uint8_t>();
    cost = cost_;
    return Step::Complete;
}

const char* MessageAssembler::faultText(Fault fault) {
    switch (fault) {
    case Fault::None: return "";
    case Fault::Malformed: return "DATA frame cut short";
    case Fault::UnknownFlags: return "DATA frame with unknown flags";
    case Fault::PieceTooLarge: return "DATA piece above 64 KiB";
    case Fault::TotalTooLarge: return "message total above the largest message";
    case Fault::PieceWithoutMessage: return "DATA piece without a message open";
    case Fault::FirstWhileOpen: return "FIRST piece while a message is open";
    case Fault::BeyondTotal: return "DATA pieces beyond the message total";
    case Fault::LastShort: return "LAST piece short of the message total";
    }
    return "broken message";
}

}  // namespace VeltroVirtualChannel::rdpbridge
