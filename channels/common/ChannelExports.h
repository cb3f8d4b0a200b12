// The bodies of a channel library's exports (VirtualChannel.h), the same for
// each of ours: the factory that makes and starts a channel object and keeps
// why it made none, the figures and the problem. Each library's
// CreateInstance.cpp declares the extern "C" functions and calls these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "VeltroVirtualChannel/VirtualChannel.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "veltro/os/Process.h"

namespace VeltroVirtualChannel::channels {

// `text` into `buffer` without a terminator; its length, at most `capacity`.
inline uint32_t copyLine(const std::string& text, char* buffer, uint32_t capacity) {
    const auto length = static_cast<uint32_t>(std::min<std::size_t>(text.size(), capacity));
    std::memcpy(buffer, text.data(), length);
    return length;
}

// <local application-data folder>/<name>, or empty when there is none.
inline std::string libraryFolder(const char* name) {
    std::string folder = veltro::os::userLocalAppDir();
    if (!folder.empty()) folder += std::string(veltro::os::fileSeparator()) + name;
    return folder;
}

// Why the library's last CreateInstance made no channel.
class FactoryFailure {
public:
    void set(std::string why) {
        std::lock_guard lock(mutex_);
        why_ = std::move(why);
    }
    uint32_t copy(char* buffer, uint32_t capacity) {
        std::lock_guard lock(mutex_);
        return copyLine(why_, buffer, capacity);
    }

private:
    std::mutex mutex_;
    std::string why_;
};

// CreateInstance: `make` returns the channel object (or null with the reason
// in `why`); it is started here. Null, after an error line, when it could not
// be made or started; nothing is thrown out.
template <class Make>
VirtualChannel* createStarted(Nyx::nyxlogger::Logger* logger, FactoryFailure& failure, Make make) {
    try {
        std::string why;
        auto channel = make(why);
        if (!channel) {
            failure.set(why);
            return nullptr;
        }
        if (!channel->Start()) {
            NYX_LOG(logger, Nyx::nyxlogger::LOG_ERROR, "CreateInstance: no channel (see the error above)");
            failure.set(channel->startFailure());
            return nullptr;
        }
        failure.set({});
        return channel.release();
    } catch (const std::exception& error) {
        NYX_LOG(logger, Nyx::nyxlogger::LOG_ERROR, "CreateInstance failed: " << error.what());
        failure.set(std::string("CreateInstance failed: ") + error.what());
    } catch (...) {
        NYX_LOG(logger, Nyx::nyxlogger::LOG_ERROR, "CreateInstance failed");
        failure.set("CreateInstance failed");
    }
    return nullptr;
}

// ChannelFigures for a channel object of type `Bridge` (its figuresLine()).
template <class Bridge>
uint32_t figuresOf(VirtualChannel* channel, char* buffer, uint32_t capacity) {
    auto* bridge = dynamic_cast<Bridge*>(channel);
    if (bridge == nullptr || buffer == nullptr) return 0;
    try {
        return copyLine(bridge->figuresLine(), buffer, capacity);
    } catch (...) {
        return 0;
    }
}

// ChannelProblem: with a null `channel`, why the last CreateInstance made
// none; else what keeps the `Bridge` from its peer now (its problem()).
template <class Bridge>
uint32_t problemOf(VirtualChannel* channel, char* buffer, uint32_t capacity, FactoryFailure& failure) {
    if (buffer == nullptr) return 0;
    try {
        if (channel == nullptr) return failure.copy(buffer, capacity);
        auto* bridge = dynamic_cast<Bridge*>(channel);
        return bridge == nullptr ? 0 : copyLine(bridge->problem(), buffer, capacity);
    } catch (...) {
        return 0;
    }
}

}  // namespace VeltroVirtualChannel::channels

// Defines a library's exports ChannelFigures (the figures of a channel that
// CreateInstance made, for the agent's statistics), ChannelProblem (with a
// null channel, why the last CreateInstance made none; else what keeps the
// channel from its peer now) for its channel objects of type `Bridge`, with
// `failure` its FactoryFailure, and ChannelVersion (the version of the build
// the library comes from, the agent's own; the includer includes
// "veltro/Version.h" and links veltro_version).
#define VELTRO_CHANNEL_REPORTS(Bridge, failure)                                                                   \
    extern "C" __attribute__((visibility("default"))) uint32_t ChannelVersion(char* buffer, uint32_t capacity) { \
        return buffer == nullptr ? 0 : ::VeltroVirtualChannel::channels::copyLine(veltro::kVersion, buffer, capacity); \
    }                                                                                                             \
    extern "C" __attribute__((visibility("default"))) uint32_t ChannelFigures(                                    \
        VeltroVirtualChannel::VirtualChannel* channel, char* buffer, uint32_t capacity) {                         \
        return ::VeltroVirtualChannel::channels::figuresOf<Bridge>(channel, buffer, capacity);                    \
    }                                                                                                             \
    extern "C" __attribute__((visibility("default"))) uint32_t ChannelProblem(                                    \
        VeltroVirtualChannel::VirtualChannel* channel, char* buffer, uint32_t capacity) {                         \
        return ::VeltroVirtualChannel::channels::problemOf<Bridge>(channel, buffer, capacity, failure);           \
    }
