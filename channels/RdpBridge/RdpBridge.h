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
//    back to the far side.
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
#include "channels/common/CallbackQueue.h"
#include "channels/common/Net.h"
#include "channels/common/SendBuffer.h"

namespace VeltroVirtualChannel::rdpbridge {

class RdpBridge final : public VirtualChannel {
public:
    // Reads its configuration from `configPath` on Start (a missing file
    // means the defaults unless `mustExist`); `clientName` names its HELLO
    // and, in endpoint mode, its socket.
    RdpBridge(std::string configPath, bool mustExist, std::string clientName);
    ~RdpBridge() override;
    RdpBridge(const RdpBridge&) = delete;
    RdpBridge& operator=(const RdpBridge&) = delete;

    // Reads the configuration, checks what the mode needs (host: an xrdp
    // session and libxrdpapi; endpoint: the socket folder) and starts the
    // I/O thread. False, with an error line and startFailure(), when refused.
    bool Start() override;
    void SendData(const uint8_t* data, uint32_t size, bool logCollection) override;
    void AddObserver(Observer* observer) override;
    void RemoveObserver(Observer* observer) override;
    // True from both HELLOs until the link goes down.
    bool IsAvailable() const override;
    // Closes the link and stops the I/O thread; observers stay.
    void Stop() override;

    // The figures as one line of "key=value" fields (README.md, "Figures").
    std::string figuresLine();
    // What keeps a started channel from its peer now; empty while up.
    std::string problem() const;
    const std::string& startFailure() const { return startFailure_; }

private:
    void wake();

    const std::string configPath_;
    const bool configMustExist_;
    const std::string clientName_;
    std::unique_ptr<channels::net::Waker> waker_;  // outlives both threads
    std::atomic<bool> available_{false};
    Figures figures_;
    RoomLedger room_;
    channels::SendBuffer sendBuffer_{rdpLogger()};
    channels::CallbackQueue callbacks_;

    std::mutex lifecycleMutex_;  // Start, Stop, destruction
    std::unique_ptr<RdpIo> io_;
    std::thread ioThread_;
    std::atomic<bool> stopIo_{false};
    std::string startFailure_;
};

}  // namespace VeltroVirtualChannel::rdpbridge
