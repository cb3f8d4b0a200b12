// The base of a channel object's figures: counters that the I/O thread adds
// to without a lock and anyone reads, and the one line that says what keeps
// the channel from its peer now.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace VeltroVirtualChannel::channels {

class ChannelCounters {
public:
    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
    // A counter's value for a figures line.
    static std::string text(const std::atomic<std::uint64_t>& counter) { return std::to_string(counter.load()); }

    // What keeps the channel from its peer now, in a line; empty while
    // nothing does.
    void setProblem(std::string text) {
        std::lock_guard lock(problemMutex_);
        problem_ = std::move(text);
    }
    std::string problem() const {
        std::lock_guard lock(problemMutex_);
        return problem_;
    }

private:
    mutable std::mutex problemMutex_;
    std::string problem_;
};

}  // namespace VeltroVirtualChannel::channels
