// The TCP channel object: carries whole channel messages to one peer over an
// authenticated TCP connection whose frames are sealed (wire format in
// README.md). It is a short composition of its parts, each with its contract:
//  - SendBuffer: SendData copies the message into a bounded buffer and wakes
//    the I/O thread; it never waits for a callback, so it may be called from
//    inside a callback and from threads that a callback joins. When the
//    buffer stays full for SEND_BUFFER_WAIT, the message is dropped and the
//    connection closed (see README.md).
//  - Outbound: the connection's sealer and writes. On a quiet link SendData
//    seals and writes a message of up to QUICK_SEND_MAX bytes itself, without
//    waiting for anything: a write that would block is left to the I/O
//    thread.
//  - IoLoop: the I/O thread, which owns every socket: it listens or connects,
//    runs the handshake, seals and writes frames, reads and opens them. It
//    never calls an observer and never waits for one.
//  - CallbackQueue: the callback thread, which calls the observers one event
//    at a time, in order (availability reports, whole received messages, the
//    shutdown report on destruction), and RemoveObserver's bounded wait for a
//    running callback. It, the send buffer, the wake-up and the I/O thread's
//    start and stop are ChannelObject's (channels/common), shared with
//    RdpBridge.
//  - FrameCodec and Handshake: the wire format, free of sockets.
//
// The object must not be deleted from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Shared.h"
#include "ChannelStats.h"
#include "Limits.h"
#include "Net.h"
#include "Log.h"
#include "Outbound.h"
#include "VeltroVirtualChannel/VirtualChannel.h"
#include "channels/common/ChannelObject.h"

namespace VeltroVirtualChannel::sockbridge {

class IoLoop;

class SockBridge final : public channels::ChannelObject {
public:
    // Reads its configuration from `configPath` on Start. When `mustExist` is
    // false a missing file means the defaults.
    explicit SockBridge(std::string configPath, bool mustExist = true);
    ~SockBridge() override;

    // Reads the configuration and the secret and starts the I/O thread. False,
    // with an error line, when either is refused. True when already started.
    // (Stop, AddObserver, RemoveObserver and IsAvailable: ChannelObject.)
    bool Start() override;
    void SendData(const uint8_t* data, uint32_t size, bool logCollection) override;

    // README.md, "Figures". (problem(), ChannelObject's: its address in use, a
    // refused handshake, ...)
    std::string figuresLine() override;

private:
    void ioStopped() override;
    const channels::ChannelCounters& counters() const override { return stats_; }

    ChannelStats stats_;
    Outbound outbound_{sendBuffer_, stats_};
    std::unique_ptr<IoLoop> io_;
};

}  // namespace VeltroVirtualChannel::sockbridge
