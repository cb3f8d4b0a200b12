// The library's exported symbols: the factory, the figures, the problem and
// the check of the configuration.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Config.h"
#include "Log.h"
#include "Secret.h"
#include "SockBridge.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "veltro/Version.h"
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

namespace {

// Where CreateInstance takes its configuration from.
VeltroVirtualChannel::sockbridge::ConfigLocation configurationLocation() {
    std::string folder = veltro::os::userLocalAppDir();
    if (!folder.empty()) folder += std::string(veltro::os::fileSeparator()) + "SockBridge";
    return VeltroVirtualChannel::sockbridge::configLocation(folder);
}

// What a channel would start with, read as Start reads it, or why it would not.
bool checkConfiguration(std::string& report) {
    using namespace VeltroVirtualChannel::sockbridge;
    const ConfigLocation location = configurationLocation();
    if (location.path.empty()) {
        report = std::string("no configuration file; set ") + CONFIG_ENV + " or create the local application-data folder";
        return false;
    }
    const ConfigLoad load = loadConfigFile(location.path, location.mustExist);
    if (!load.config) {
        report = load.error;
        return false;
    }
    const SecretLoad secret = loadSecretFile(load.config->secretPath);
    if (!secret.secret) {
        report = secret.error;
        return false;
    }
    report = std::string(load.config->mode == Config::Mode::Listen ? "listens on " : "connects to ") +
             endpointText(load.config->address, load.config->port) +
             (load.defaults ? " (no configuration file '" + location.path + "': the defaults)"
                            : " (configuration '" + location.path + "')") +
             ", secret '" + load.config->secretPath + "'";
    return true;
}

}  // namespace

// A new channel, started, with its configuration from $VELTRO_SOCKBRIDGE_CONFIG
// or <local application-data folder>/SockBridge/SockBridge.conf. Null, after an
// error line that says why, when the configuration or the secret is refused.
extern "C" __attribute__((visibility("default"))) VeltroVirtualChannel::VirtualChannel* CreateInstance() {
    using namespace VeltroVirtualChannel::sockbridge;
    try {
        const ConfigLocation location = configurationLocation();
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

// The configuration and the secret a channel would start with, checked
// without starting one.
extern "C" __attribute__((visibility("default"))) int ChannelCheck(char* buffer, uint32_t capacity, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return 0;
    std::string report;
    bool startable = false;
    try {
        startable = checkConfiguration(report);
    } catch (const std::exception& error) {
        report = std::string("the check failed: ") + error.what();
    } catch (...) {
        report = "the check failed";
    }
    *length = copyOut(report, buffer, capacity);
    return startable ? 1 : 0;
}

// The version of the build this library comes from, the agent's own.
extern "C" __attribute__((visibility("default"))) uint32_t ChannelVersion(char* buffer, uint32_t capacity) {
    return buffer == nullptr ? 0 : copyOut(veltro::kVersion, buffer, capacity);
}
