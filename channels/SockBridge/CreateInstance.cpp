// The library's exported symbols: the factory, the figures, the problem
// (their bodies: channels/common/ChannelExports.h), the check of the
// configuration and the version.
#include <exception>
#include <memory>
#include <string>

#include "Config.h"
#include "Log.h"
#include "Secret.h"
#include "SockBridge.h"
#include "channels/common/ChannelExports.h"
#include "veltro/Version.h"

namespace {

namespace channels = VeltroVirtualChannel::channels;
using VeltroVirtualChannel::sockbridge::SockBridge;

channels::FactoryFailure lastFailure;

// Where CreateInstance takes its configuration from.
VeltroVirtualChannel::sockbridge::ConfigLocation configurationLocation() {
    return VeltroVirtualChannel::sockbridge::configLocation(channels::libraryFolder("SockBridge"));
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
    return channels::createStarted(VeltroVirtualChannel::sockbridge::sockLogger(), lastFailure, [](std::string&) {
        const auto location = configurationLocation();
        return std::make_unique<SockBridge>(location.path, location.mustExist);
    });
}

VELTRO_CHANNEL_REPORTS(SockBridge, lastFailure)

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
    *length = channels::copyLine(report, buffer, capacity);
    return startable ? 1 : 0;
}
