// The messages that `write` takes from its input: the whole input, its lines,
// or slices of a size, each checked against the largest message.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Support.h"
#include "tools/toolkit/Toolkit.h"

namespace veltro::tool {

// The messages of an input: the whole input, its lines, or slices of a size.
class MessageSource {
public:
    MessageSource(FILE* file, bool lines, uint32_t sliceSize) : file_(file), lines_(lines), sliceSize_(sliceSize) {}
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
    bool nextLine(std::string& message) {
        for (;;) {
            errno = 0;
            if (!readLine()) {
                if (errno != 0 && std::ferror(file_)) problem_ = "cannot read the input: " + errnoText(errno);
                return false;
            }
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
    // the input (or on an error) with nothing read.
    bool readLine() {
        line_.clear();
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            line_.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        return !line_.empty();
    }

    // Up to `size` bytes, read straight into `message` a chunk at a time (an
    // input shorter than a whole message's bound never makes it that large).
    bool nextSlice(std::string& message, uint32_t size) {
        constexpr std::size_t kChunk = 1u << 20;
        std::size_t filled = 0;
        while (filled < size) {
            const std::size_t wanted = std::min<std::size_t>(kChunk, size - filled);
            if (message.size() < filled + wanted) message.resize(filled + wanted);
            const std::size_t got = std::fread(message.data() + filled, 1, wanted, file_);
            filled += got;
            if (got < wanted) {
                if (std::ferror(file_)) {
                    problem_ = "cannot read the input: " + errnoText(errno);
                    message.clear();
                    return false;
                }
                break;  // the end of the input
            }
        }
        message.resize(filled);
        return filled > 0;
    }

    FILE* file_;
    bool lines_;
    uint32_t sliceSize_;
    bool wholeDone_ = false;
    std::string line_;
    uint64_t skippedEmptyLines_ = 0;
    std::string problem_;
};

}  // namespace veltro::tool
