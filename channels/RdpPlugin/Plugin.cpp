// The FreeRDP 2 client plug-in of the dynamic channel "VELTRORV":
// libveltrorv-client.so in FreeRDP's add-in folder, loaded with
// `/dvc:veltrorv` (`/dvc:veltrorv,dir:FOLDER` names the folder of the peer
// agents' sockets). FreeRDP calls DVCPluginEntry once per client; the plug-in
// listens for the channel, and each instance the host opens goes to the
// relay (Relay.h), which joins it to the peer agent of its client name.
//
// Every callback returns CHANNEL_RC_OK: an error would end FreeRDP's whole
// dynamic-channel manager, and the other instances with it. What the relay
// refuses it answers itself, instance by instance.
#include <freerdp/dvc.h>
#include <winpr/stream.h>
#include <winpr/wlog.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Relay.h"
#include "channels/RdpBridge/RdpWire.h"

namespace {

using namespace VeltroVirtualChannel;
using rdpplugin::LogLevel;

constexpr const char* PLUGIN_NAME = "veltrorv";
constexpr const char* LOG_TAG = "com.veltro.veltrorv.client";

wLog* logger() {
    static wLog* const log = WLog_Get(LOG_TAG);
    return log;
}

void writeLog(LogLevel level, const std::string& line) {
    const DWORD wlogLevel = level == LogLevel::Error ? WLOG_ERROR : level == LogLevel::Warning ? WLOG_WARN : WLOG_INFO;
    WLog_Print(logger(), wlogLevel, "%s", line.c_str());
}

// The host's end of one instance: FreeRDP's channel, which queues and never blocks.
class FreeRdpChannel final : public rdpplugin::HostChannel {
public:
    explicit FreeRdpChannel(IWTSVirtualChannel* channel) : channel_(channel) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
        // A write of 0 bytes would close the channel; a frame is never empty.
        return size > 0 && channel_->Write(channel_, ULONG(size), data, nullptr) == CHANNEL_RC_OK;
    }

private:
    IWTSVirtualChannel* channel_;
};

struct Plugin;

// FreeRDP hands back the pointer to `iface`, the first member of each.
struct InstanceCallback {
    IWTSVirtualChannelCallback iface{};
    Plugin* plugin = nullptr;
    std::uint64_t id = 0;
};

struct ListenerCallback {
    IWTSListenerCallback iface{};
    Plugin* plugin = nullptr;
};

struct Plugin {
    IWTSPlugin iface{};
    ListenerCallback listener;
    std::unique_ptr<rdpplugin::Relay> relay;
};

UINT onDataReceived(IWTSVirtualChannelCallback* callback, wStream* data) {
    auto* self = reinterpret_cast<InstanceCallback*>(callback);
    self->plugin->relay->fromHost(self->id, Stream_Pointer(data), Stream_GetRemainingLength(data));
    return CHANNEL_RC_OK;
}

UINT onOpen(IWTSVirtualChannelCallback*) { return CHANNEL_RC_OK; }

UINT onClose(IWTSVirtualChannelCallback* callback) {
    auto* self = reinterpret_cast<InstanceCallback*>(callback);
    self->plugin->relay->closed(self->id);
    delete self;
    return CHANNEL_RC_OK;
}

UINT onNewChannelConnection(IWTSListenerCallback* listener, IWTSVirtualChannel* channel, BYTE*, BOOL* accept,
                            IWTSVirtualChannelCallback** out) {
    Plugin* plugin = reinterpret_cast<ListenerCallback*>(listener)->plugin;
    auto* callback = new InstanceCallback();
    callback->iface.OnDataReceived = onDataReceived;
    callback->iface.OnOpen = onOpen;
    callback->iface.OnClose = onClose;
    callback->plugin = plugin;
    callback->id = plugin->relay->open(std::make_unique<FreeRdpChannel>(channel));
    *accept = TRUE;
    *out = &callback->iface;
    return CHANNEL_RC_OK;
}

UINT initialize(IWTSPlugin* iface, IWTSVirtualChannelManager* manager) {
    Plugin* plugin = reinterpret_cast<Plugin*>(iface);
    std::string why;
    if (!plugin->relay->start(why)) {
        writeLog(LogLevel::Error, why);
        return CHANNEL_RC_INITIALIZATION_ERROR;
    }
    plugin->listener.iface.OnNewChannelConnection = onNewChannelConnection;
    plugin->listener.plugin = plugin;
    const UINT status =
        manager->CreateListener(manager, rdpbridge::CHANNEL_NAME, 0, &plugin->listener.iface, nullptr);
    if (status != CHANNEL_RC_OK) writeLog(LogLevel::Error, "cannot listen for the channel, error " + std::to_string(status));
    return status;
}

UINT connected(IWTSPlugin*) { return CHANNEL_RC_OK; }
UINT disconnected(IWTSPlugin*, DWORD) { return CHANNEL_RC_OK; }

UINT terminated(IWTSPlugin* iface) {
    delete reinterpret_cast<Plugin*>(iface);  // the relay's thread and sockets end with it
    return CHANNEL_RC_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) UINT DVCPluginEntry(IDRDYNVC_ENTRY_POINTS* entry) {
    if (entry->GetPlugin(entry, PLUGIN_NAME) != nullptr) return CHANNEL_RC_ALREADY_INITIALIZED;
    std::string folderOption;
    if (const ADDIN_ARGV* args = entry->GetPluginData(entry)) {
        for (int i = 1; i < args->argc; ++i) {
            const std::string_view arg = args->argv[i];
            if (arg.starts_with("dir:")) folderOption = std::string(arg.substr(4));
            else writeLog(LogLevel::Warning, "unknown option left alone (known: dir:FOLDER)");
        }
    }
    auto plugin = std::make_unique<Plugin>();
    const std::string folder = rdpplugin::peerFolder(folderOption);
    plugin->relay = std::make_unique<rdpplugin::Relay>(folder, writeLog);
    plugin->iface.Initialize = initialize;
    plugin->iface.Connected = connected;
    plugin->iface.Disconnected = disconnected;
    plugin->iface.Terminated = terminated;
    writeLog(LogLevel::Info, std::string("loaded; the peer agents' sockets are in ") + folder);
    const UINT status = entry->RegisterPlugin(entry, PLUGIN_NAME, &plugin->iface);
    if (status == CHANNEL_RC_OK) plugin.release();  // FreeRDP owns it now; terminated() frees it
    return status;
}
