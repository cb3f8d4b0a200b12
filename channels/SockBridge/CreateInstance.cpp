// The library's exported symbols: the factory, the figures and the problem.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Config.h"
#include "Log.h"
#include "SockBridge.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "veltro/os/Process.h"

using VeltroVirtualChannel::sockbridge::sockLogger;

namespace {

// Why the last CreateInstance made no channel, for ChannelProblem.
std::mutex lastFailureMutex;
std::string lastFailure;

void setLastFailure(std::string why) {
    std::lock_guard lock(lastFailureMutex);
    lastFailure = std::move(why);
}

uint32_t copyOut(const std::string& text, char* buffer, uint32_t capacity) {
    const auto length = static_cast<uint32_t>(std::min<std::size_t>(text.size(), capacity));
    std::memcpy(buffer, text.data(), length);
    return length;
}

}  // namespace

// A new channel, started, with its configuration from $VELTRO_SOCKBRIDGE_CONFIG
// or <local application-data folder>/SockBridge/SockBridge.conf. Null, after an
// error line that says why, when the configuration or the secret is refused.
extern "C" __attribute__((visibility("default"))) VeltroVirtualChannel::VirtualChannel* CreateInstance() {
    using namespace VeltroVirtualChannel::sockbridge;
    try {
        std::string folder = veltro::os::userLocalAppDir();
        if (!folder.empty()) folder += std::string(veltro::os::fileSeparator()) + "SockBridge";
        const ConfigLocation location = configLocation(folder);
        auto channel = std::make_unique<SockBridge>(location.path, location.mustExist);
        if (!channel->Start()) {
            NYX_LOG(sockLogger(), Nyx::nyxlogger::LOG_ERROR, "CreateInstance: no channel (see the error above)");
            setLastFailure(channel->startFailure());
            return nullptr;
        }
        setLastFailure({});
        return channel.release();
    } catch (const std::exception& error) {
        NYX_LOG(sockLogger(), Nyx::nyxlogger::LOG_ERROR, "CreateInstance failed: " << error.what());
        setLastFailure(std::string("CreateInstance failed: ") + error.what());
    } catch (...) {
        NYX_LOG(sockLogger(), Nyx::nyxlogger::LOG_ERROR, "CreateInstance failed");
        setLastFailure("CreateInstance failed");
    }
    return nullptr;
}

// The figures of a channel that CreateInstance made, for the agent's
// statistics.
extern "C" __attribute__((visibility("default"))) uint32_t ChannelFigures(VeltroVirtualChannel::VirtualChannel* channel,
                                                                          char* buffer, uint32_t capacity) {
    auto* bridge = dynamic_cast<VeltroVirtualChannel::sockbridge::SockBridge*>(channel);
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
            std::lock_guard lock(lastFailureMutex);
            return copyOut(lastFailure, buffer, capacity);
        }
        auto* bridge = dynamic_cast<VeltroVirtualChannel::sockbridge::SockBridge*>(channel);
        return bridge == nullptr ? 0 : copyOut(bridge->problem(), buffer, capacity);
    } catch (...) {
        return 0;
    }
}
