// The RDP channel object: carries whole channel messages to the peer agent
// over the remote-desktop session's dynamic virtual channel (host mode) or
// over the plug-in's local socket (endpoint mode), in frames of its own
// (README.md). A short composition of its parts:
//  - SendBuffer (channels/common): SendData copies the message into a
//    bounded buffer and wakes the I/O thread; it never waits for the far
//    side, only for room in the buffer, SEND_BUFFER_WAIT at the most.
//  - RdpIo: the I/O thread, which owns the transport and the Link on it.
//  - Link: the wire's rules for one link: HELLO, pieces, credit, liveness.
//  - CallbackQueue (channels/common): the callback thread; it tells the
//    RoomLedger when the observers have a message, so that its room goes
//    back to the far side. It, the send buffer, the wake-up and the I/O
//    thread's start and stop are ChannelObject's, shared with SockBridge.
//
// The object must not be deleted from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Figures.h"
#include "Log.h"
#include "RdpIo.h"
#include "VeltroVirtualChannel/VirtualChannel.h"
#include "channels/common/ChannelObject.h"

namespace VeltroVirtualChannel::rdpbridge {

class RdpBridge final : public channels::ChannelObject {
public:
    // Reads its configuration from `configPath` on Start (a missing file
    // means the defaults unless `mustExist`); `clientName` names its HELLO
    // and, in endpoint mode, its socket.
    RdpBridge(std::string configPath, bool mustExist, std::string clientName);
    ~RdpBridge() override;

    // Reads the configuration, checks what the mode needs (host: an xrdp
    // session and libxrdpapi; endpoint: the socket folder) and starts the
    // I/O thread. False, with an error line and startFailure(), when refused.
    // (Stop, AddObserver, RemoveObserver and IsAvailable: ChannelObject.)
    bool Start() override;
    void SendData(const uint8_t* data, uint32_t size, bool logCollection) override;

    // README.md, "Figures". (problem(), ChannelObject's: "the peer is
    // silent", ...)
    std::string figuresLine() override;

private:
    void ioStopped() override;
    const channels::ChannelCounters& counters() const override { return figures_; }

    const std::string clientName_;
    Figures figures_;
    RoomLedger room_;
    std::unique_ptr<RdpIo> io_;
};

}  // namespace VeltroVirtualChannel::rdpbridge
