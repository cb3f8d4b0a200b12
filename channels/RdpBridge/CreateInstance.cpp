// The library's exported symbols: the client name, the factory, the figures
// and the problem.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Config.h"
#include "Log.h"
#include "RdpBridge.h"
#include "veltro/os/Process.h"

namespace {

std::mutex stateMutex;
std::string clientName;   // from SetChannelClient
std::string lastFailure;  // why the last CreateInstance made no channel

void setLastFailure(std::string why) {
    std::lock_guard lock(stateMutex);
    lastFailure = std::move(why);
}

uint32_t copyOut(const std::string& text, char* buffer, uint32_t capacity) {
    const auto length = static_cast<uint32_t>(std::min<std::size_t>(text.size(), capacity));
    std::memcpy(buffer, text.data(), length);
    return length;
}

}  // namespace

// The agent's client type name, before CreateInstance (VirtualChannel.h).
extern "C" __attribute__((visibility("default"))) void SetChannelClient(const char* name) {
    std::lock_guard lock(stateMutex);
    // Bounded: a name longer than any valid one is refused by Start anyway.
    clientName = name == nullptr ? std::string() : std::string(name, strnlen(name, 64));
}

// A new channel, started, with its configuration from $VELTRO_RDPBRIDGE_CONFIG
// or <local application-data folder>/RdpBridge/RdpBridge.conf. Null, after an
// error line that says why (ChannelProblem tells it too), when it cannot run.
extern "C" __attribute__((visibility("default"))) VeltroVirtualChannel::VirtualChannel* CreateInstance() {
    using namespace VeltroVirtualChannel::rdpbridge;
    try {
        std::string folder = veltro::os::userLocalAppDir();
        if (!folder.empty()) folder += std::string(veltro::os::fileSeparator()) + "RdpBridge";
        const auto location = VeltroVirtualChannel::channels::configLocation(CONFIG_ENV, folder, CONFIG_FILE_NAME);
        std::string name;
        {
            std::lock_guard lock(stateMutex);
            name = clientName;
        }
        if (name.empty()) {
            RB_LOG(LOG_ERROR, "CreateInstance: the agent did not name its client type (SetChannelClient)");
            setLastFailure("the agent did not name its client type");
            return nullptr;
        }
        auto channel = std::make_unique<RdpBridge>(location.path, location.mustExist, name);
        if (!channel->Start()) {
            setLastFailure(channel->startFailure());
            return nullptr;
        }
        setLastFailure({});
        return channel.release();
    } catch (const std::exception& error) {
        RB_LOG(LOG_ERROR, "CreateInstance failed: " << error.what());
        setLastFailure(std::string("CreateInstance failed: ") + error.what());
    } catch (...) {
        RB_LOG(LOG_ERROR, "CreateInstance failed");
        setLastFailure("CreateInstance failed");
    }
    return nullptr;
}

// The figures of a channel that CreateInstance made.
extern "C" __attribute__((visibility("default"))) uint32_t ChannelFigures(VeltroVirtualChannel::VirtualChannel* channel,
                                                                          char* buffer, uint32_t capacity) {
    auto* bridge = dynamic_cast<VeltroVirtualChannel::rdpbridge::RdpBridge*>(channel);
    if (bridge == nullptr || buffer == nullptr) return 0;
    try {
        return copyOut(bridge->figuresLine(), buffer, capacity);
    } catch (...) {
        return 0;
    }
}

// Why there is no working channel: with a null `channel`, why the last
// CreateInstance made none; else what keeps `channel` from its peer now.
extern "C" __attribute__((visibility("default"))) uint32_t ChannelProblem(VeltroVirtualChannel::VirtualChannel* channel,
                                                                          char* buffer, uint32_t capacity) {
    if (buffer == nullptr) return 0;
    try {
        if (channel == nullptr) {
            std::lock_guard lock(stateMutex);
            return copyOut(lastFailure, buffer, capacity);
        }
        auto* bridge = dynamic_cast<VeltroVirtualChannel::rdpbridge::RdpBridge*>(channel);
        return bridge == nullptr ? 0 : copyOut(bridge->problem(), buffer, capacity);
    } catch (...) {
        return 0;
    }
}
