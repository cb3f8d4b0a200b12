// The library's exported symbols: the client name, the factory, the figures,
// the problem and the version (their bodies: channels/common/ChannelExports.h).
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Config.h"
#include "Log.h"
#include "RdpBridge.h"
#include "channels/common/ChannelExports.h"
#include "veltro/Version.h"

namespace {

namespace channels = VeltroVirtualChannel::channels;
using VeltroVirtualChannel::rdpbridge::RdpBridge;

channels::FactoryFailure lastFailure;
std::mutex clientMutex;
std::string clientName;  // from SetChannelClient

}  // namespace

// The agent's client type name, before CreateInstance (VirtualChannel.h).
extern "C" __attribute__((visibility("default"))) void SetChannelClient(const char* name) {
    std::lock_guard lock(clientMutex);
    // Bounded: a name longer than any valid one is refused by Start anyway.
    clientName = name == nullptr ? std::string() : std::string(name, strnlen(name, 64));
}

// A new channel, started, with its configuration from $VELTRO_RDPBRIDGE_CONFIG
// or <local application-data folder>/RdpBridge/RdpBridge.conf. Null, after an
// error line that says why (ChannelProblem tells it too), when it cannot run.
extern "C" __attribute__((visibility("default"))) VeltroVirtualChannel::VirtualChannel* CreateInstance() {
    using namespace VeltroVirtualChannel::rdpbridge;
    return channels::createStarted(rdpLogger(), lastFailure, [](std::string& why) -> std::unique_ptr<RdpBridge> {
        std::string name;
        {
            std::lock_guard lock(clientMutex);
            name = clientName;
        }
        if (name.empty()) {
            RB_LOG(LOG_ERROR, "CreateInstance: the agent did not name its client type (SetChannelClient)");
            why = "the agent did not name its client type";
            return nullptr;
        }
        const auto location = channels::configLocation(CONFIG_ENV, channels::libraryFolder("RdpBridge"), CONFIG_FILE_NAME);
        return std::make_unique<RdpBridge>(location.path, location.mustExist, name);
    });
}

VELTRO_CHANNEL_REPORTS(RdpBridge, lastFailure)
