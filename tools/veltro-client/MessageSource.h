// The messages that `write` takes from its input: the whole input, its lines,
// or slices of a size, each checked against the largest message.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "Support.h"
#include "System.h"
#include "tools/toolkit/Toolkit.h"

namespace veltro::tool {

// The messages of an input: the whole input, its lines, or slices of a size.
// It reads the input's descriptor itself, through a buffer of its own, so
// that while no input comes it can ask its `giveUp` (a reason to stop
// waiting, or empty to go on) every kInputWaitMs: a writer whose input stays
// quiet still learns that its agent or channel went.
class MessageSource {
public:
    using GiveUp = std::function<std::string()>;
    static constexpr uint32_t kInputWaitMs = 250;

    MessageSource(FILE* file, bool lines, uint32_t sliceSize, GiveUp giveUp = {})
        : file_(file), lines_(lines), sliceSize_(sliceSize), giveUp_(std::move(giveUp)) {}
    ~MessageSource() = default;
    MessageSource(const MessageSource&) = delete;
    MessageSource& operator=(const MessageSource&) = delete;

    // The next message; false at the end or on an error (then problem() says).
    // `message` is reused: the bytes it holds from the last message are read
    // over, so that a run of messages of one size allocates once.
    bool next(std::string& message) {
        if (lines_) return nextLine(message);
        if (sliceSize_ > 0) return nextSlice(message, sliceSize_);
        if (wholeDone_) return false;
        wholeDone_ = true;
        // One byte more than a message may have tells an input that is too long.
        if (!nextSlice(message, client::kMaxMessageSize + 1)) {
            if (problem_.empty()) problem_ = "the input is empty, and a message cannot be empty";
            return false;
        }
        if (message.size() > client::kMaxMessageSize) {
            problem_ = "the input is longer than the largest message (" + bytesText(client::kMaxMessageSize) +
                       "); split it with --message-size or --lines";
            return false;
        }
        return true;
    }
    const std::string& problem() const { return problem_; }
    uint64_t skippedEmptyLines() const { return skippedEmptyLines_; }

private:
    static constexpr std::size_t kBufferSize = 1u << 16;

    bool nextLine(std::string& message) {
        for (;;) {
            if (!readLine()) return false;
            std::size_t used = line_.size();
            if (used > 0 && line_[used - 1] == '\n') --used;
            if (used == 0) {
                ++skippedEmptyLines_;
                continue;
            }
            if (used > client::kMaxMessageSize) {
                problem_ = "a line is longer than the largest message (" + bytesText(client::kMaxMessageSize) + ")";
                return false;
            }
            message.assign(line_, 0, used);
            return true;
        }
    }

    // The next line, its '\n' included when it has one; false at the end of
    // the input (or on an error, or given up) with nothing read.
    bool readLine() {
        line_.clear();
        for (;;) {
            if (begin_ == end_ && !fill()) return !line_.empty() && problem_.empty();
            const char* start = buffer_.data() + begin_;
            const void* newline = std::memchr(start, '\n', end_ - begin_);
            const std::size_t taken =
                newline == nullptr ? end_ - begin_ : static_cast<const char*>(newline) - start + 1;
            line_.append(start, taken);
            begin_ += taken;
            if (newline != nullptr) return true;
        }
    }

    // Up to `size` bytes into `message`: what the buffer holds first, then
    // the rest through the buffer when it is small, else straight from the
    // input a chunk at a time (an input shorter than a whole message's bound
    // never makes it that large).
    bool nextSlice(std::string& message, uint32_t size) {
        constexpr std::size_t kChunk = 1u << 20;
        std::size_t filled = 0;
        while (filled < size) {
            if (begin_ < end_) {
                const std::size_t taken = std::min<std::size_t>(end_ - begin_, size - filled);
                if (message.size() < filled + taken) message.resize(filled + taken);
                std::memcpy(message.data() + filled, buffer_.data() + begin_, taken);
                begin_ += taken;
                filled += taken;
                continue;
            }
            // What is short of a buffer's worth comes through the buffer, so
            // that small slices cost one read for many of them.
            if (size - filled < kBufferSize) {
                if (fill()) continue;
                if (!problem_.empty()) {
                    message.clear();
                    return false;
                }
                break;  // the end of the input
            }
            const std::size_t wanted = std::min<std::size_t>(kChunk, size - filled);
            if (message.size() < filled + wanted) message.resize(filled + wanted);
            const long got = readSome(message.data() + filled, wanted);
            if (got <= 0) {
                if (!problem_.empty()) {
                    message.clear();
                    return false;
                }
                break;  // the end of the input
            }
            filled += static_cast<std::size_t>(got);
        }
        message.resize(filled);
        return filled > 0;
    }

    // Refills the empty buffer; false at the end of the input or on a
    // problem (then problem_ says).
    bool fill() {
        if (buffer_.empty()) buffer_.resize(kBufferSize);
        begin_ = end_ = 0;
        const long got = readSome(buffer_.data(), buffer_.size());
        if (got <= 0) return false;
        end_ = static_cast<std::size_t>(got);
        return true;
    }

    // Some bytes of the input (0 at its end), waiting for them as long as
    // `giveUp` finds no reason to stop; -1 with problem_ set when it did, or
    // when the input cannot be read.
    long readSome(char* data, std::size_t size) {
        if (ended_) return 0;
        for (;;) {
            errno = 0;
            const long got = readInput(file_, data, size, kInputWaitMs);
            if (got >= 0) {
                ended_ = got == 0;
                return got;
            }
            if (got == kInputError) {
                problem_ = "cannot read the input: " + errnoText(errno);
                return -1;
            }
            if (giveUp_) {
                if (std::string why = giveUp_(); !why.empty()) {
                    problem_ = std::move(why);
                    return -1;
                }
            }
        }
    }

    FILE* file_;
    bool lines_;
    uint32_t sliceSize_;
    GiveUp giveUp_;
    bool wholeDone_ = false;
    bool ended_ = false;
    std::string buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string line_;
    uint64_t skippedEmptyLines_ = 0;
    std::string problem_;
};

}  // namespace veltro::tool
