// The base of a channel object's figures: counters that the I/O thread adds
// to without a lock and anyone reads, and the one line that says what keeps
// the channel from its peer now.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace VeltroVirtualChannel::channels {

// A line of text that one thread sets and others read.
class GuardedText {
public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

class ChannelCounters {
public:
    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
    // A counter's value for a figures line.
    static std::string text(const std::atomic<std::uint64_t>& counter) { return std::to_string(counter.load()); }

    // What keeps the channel from its peer now, in a line; empty while
    // nothing does.
    void setProblem(std::string text) { problem_.set(std::move(text)); }
    std::string problem() const { return problem_.get(); }

private:
    GuardedText problem_;
};

}  // namespace VeltroVirtualChannel::channels
