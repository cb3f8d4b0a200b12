// RdpBridge's I/O thread: it owns the transport (the host's channel through
// libxrdpapi, or the endpoint's local socket and the plug-in's connection)
// and the one Link on it, reads and writes without ever blocking, and keeps
// the link's times.
//
// Contract. run() is the thread's body; it returns once `stop` is set and
// the waker woken. It takes the messages SendData queued in the SendBuffer
// while a link is up, hands whole received messages to the CallbackQueue
// (never calling an observer itself) and reports availability through it,
// true once the link is up and false when it goes down. The host reopens
// with back-off; the endpoint takes the newest connection of its own user.
// The room for a message comes back through the RoomLedger once the
// observers have it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Config.h"
#include "Figures.h"
#include "Link.h"
#include "System.h"
#include "channels/common/CallbackQueue.h"
#include "channels/common/LogRate.h"
#include "channels/common/SendBuffer.h"

namespace VeltroVirtualChannel::rdpbridge {

// Back-off between the host's opens: doubles from the first up to the cap.
inline constexpr std::chrono::milliseconds REOPEN_DELAY_FIRST = 100ms;
inline constexpr std::chrono::milliseconds REOPEN_DELAY_MAX = 5000ms;
// How often the host looks for chansrv's socket before its first open.
inline constexpr std::chrono::milliseconds SOCKET_WAIT_STEP = 100ms;
// Failed opens in a row (with chansrv there) after which the problem says
// that the endpoint has no plug-in.
inline constexpr int FAILED_OPENS_NO_PLUGIN = 3;

// The room the observers have made, by link, between the callback thread
// (add) and the I/O thread (take).
class RoomLedger {
public:
    // True when nothing was owed before: the I/O thread is to be woken.
    bool add(std::uint64_t link, std::uint32_t credit);
    // What is owed to `link`; what another link was owed is dropped.
    std::uint64_t take(std::uint64_t link);

private:
    std::mutex mutex_;
    std::uint64_t link_ = 0;
    std::uint64_t owed_ = 0;
};

class RdpIo {
public:
    struct Parts {
        channels::SendBuffer& sendBuffer;
        channels::CallbackQueue& callbacks;
        channels::net::Waker& waker;
        std::atomic<bool>& available;
        Figures& figures;
        RoomLedger& room;
    };
    // Host mode: `api` and `apiSocket` set. Endpoint mode: `listener` set.
    RdpIo(const Config& config, std::string clientName, Parts parts, std::unique_ptr<sys::XrdpApi> api,
          std::string apiSocket, sys::Socket listener, std::string listenPath);
    ~RdpIo();

    void run(const std::atomic<bool>& stop);

private:
    using Clock = Link::Clock;

    void openHost(Clock::time_point now);
    void acceptEndpoint(Clock::time_point now);
    void startLink(sys::NativeSocket fd, Clock::time_point now);
    void readLink(Clock::time_point now);
    void writeLink();
    void takeOutgoing();
    void linkDown(Clock::time_point now);
    void closeTransport();
    void reportUp();
    // Hands out the counts of lines left out once their interval has passed.
    void reportLeftOut(Clock::time_point now);
    void syncFigures();
    int pollTimeoutMs(Clock::time_point now) const;

    const Config config_;
    const std::string clientName_;
    Parts parts_;
    std::unique_ptr<sys::XrdpApi> api_;
    const std::string apiSocket_;
    sys::Socket listener_;
    const std::string listenPath_;

    // The current link and its transport.
    std::optional<Link> link_;
    std::uint64_t linkId_ = 0;
    void* channel_ = nullptr;        // host: libxrdpapi's handle
    sys::Socket connection_;         // endpoint: the plug-in's connection
    sys::NativeSocket fd_ = -1;      // what is polled: the channel's or the connection's descriptor
    bool reportedUp_ = false;
    std::uint64_t sendGeneration_ = 0;
    bool writeBlocked_ = false;

    // Host: when to open next, and how long to wait after a failure.
    Clock::time_point reopenAt_{};
    std::chrono::milliseconds reopenDelay_ = REOPEN_DELAY_FIRST;
    int failedOpens_ = 0;

    std::string transportEnd_;       // why the transport ended, when it did
    std::uint64_t seenFramesIn_ = 0, seenFramesOut_ = 0, seenMessagesOut_ = 0;

    std::vector<std::uint8_t> readBuffer_;
    std::deque<channels::SendBuffer::Frame> outgoing_;
    std::vector<Link::Message> received_;
    std::vector<channels::Received> deliver_;

    channels::LogRate brokenLog_;
    channels::LogRate refusedLog_;
    channels::LogRate silentLog_;
    channels::LogRate openLog_;
    channels::LogRate upLog_;  // a far side that breaks each link at once brings it up again every 100 ms
};

}  // namespace VeltroVirtualChannel::rdpbridge
