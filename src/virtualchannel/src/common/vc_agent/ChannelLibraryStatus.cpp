/*
 * Keeps what is known of the channel library behind one mutex, so that a loading thread and a
 * statistics thread can use it side by side. loaded() and failed() each replace the state, the
 * reason and the problem function in one locked step, so no reader sees a mix of two outcomes. The
 * getters return copies.
 */
#include "ChannelLibraryStatus.h"

#include <algorithm>

namespace VirtualChannelAgent {

namespace {

// The most bytes taken from the library's problem report.
constexpr uint32_t kProblemCapacity = 1024;

}  // namespace

void ChannelLibraryStatus::loaded(ChannelProblemFn problemFn) {
    std::lock_guard lock(mutex_);
    state_ = State::Loaded;
    reason_.clear();
    problemFn_ = problemFn;
}

void ChannelLibraryStatus::failed(std::string reason) {
    std::lock_guard lock(mutex_);
    state_ = State::Failed;
    reason_ = std::move(reason);
    problemFn_ = nullptr;
}

void ChannelLibraryStatus::setVersion(std::string version, std::string warning) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
    versionWarning_ = std::move(warning);
}

std::string ChannelLibraryStatus::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::string ChannelLibraryStatus::versionWarning() const {
    std::lock_guard lock(mutex_);
    return versionWarning_;
}

ChannelLibraryStatus::State ChannelLibraryStatus::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

const char* ChannelLibraryStatus::stateName() const {
    switch (state()) {
    case State::Loading:
        return "loading";
    case State::Loaded:
        return "loaded";
    case State::Failed:
        return "failed";
    }
    // Reached only by a value outside the enumerators.
    return "loading";
}

std::string ChannelLibraryStatus::problem(VeltroVirtualChannel::VirtualChannel* channel) const {
    ChannelProblemFn problemFn = nullptr;
    {
        std::lock_guard lock(mutex_);
        // While loading, reason_ is still empty, so the answer is empty too.
        if (state_ != State::Loaded) return reason_;
        problemFn = problemFn_;
    }
    // The mutex is released by now, so a slow report does not hold up the other methods.
    if (problemFn == nullptr || channel == nullptr) return {};
    char buffer[kProblemCapacity];
    // The returned length is capped at the buffer: 1500 would still give 1024 bytes.
    const uint32_t length = std::min(problemFn(channel, buffer, sizeof buffer), kProblemCapacity);
    return std::string(buffer, length);
}

}  // namespace VirtualChannelAgent
