// The library's exported symbols: the factory and the figures.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "Config.h"
#include "Log.h"
#include "SockBridge.h"
#include "VirtualChannelLogger.h"
#include "veltro/os/Process.h"

using VeltroVirtualChannel::sockbridge::sockLogger;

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
            return nullptr;
        }
        return channel.release();
    } catch (const std::exception& error) {
        NYX_LOG(sockLogger(), Nyx::nyxlogger::LOG_ERROR, "CreateInstance failed: " << error.what());
    } catch (...) {
        NYX_LOG(sockLogger(), Nyx::nyxlogger::LOG_ERROR, "CreateInstance failed");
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
        const std::string line = bridge->figuresLine();
        const auto length = static_cast<uint32_t>(std::min<std::size_t>(line.size(), capacity));
        std::memcpy(buffer, line.data(), length);
        return length;
    } catch (...) {
        return 0;
    }
}
