// The tests' stand-in for chansrv, the remote-desktop link and the client's
// plug-in: it listens where libxrdpapi connects (xrdpapi_<display> in its
// folder), answers the fake libxrdpapi's opens, and relays each accepted
// channel's bytes to the endpoint's local socket and back. Tests can make it
// refuse opens, fall silent both ways (a takeover swallows the host's
// writes and no end of file comes) or slip bytes of their own in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltro::test::rdp {

class RdpTestRelay {
public:
    // Listens on `apiSocket`; relays to `endpointSocket`.
    RdpTestRelay(std::string apiSocket, std::string endpointSocket);
    ~RdpTestRelay();
    RdpTestRelay(const RdpTestRelay&) = delete;
    RdpTestRelay& operator=(const RdpTestRelay&) = delete;

    void refuseOpens(bool refuse) { refuse_.store(refuse); }
    // Drops what either side writes, and passes nothing on.
    void mute(bool mute) { mute_.store(mute); }
    // Bytes written to the endpoint (toEndpoint) or the host at the next
    // pass, between two relayed pieces.
    void inject(bool toEndpoint, std::vector<std::uint8_t> bytes);
    int opens() const { return opens_.load(); }
    int refused() const { return refusedCount_.load(); }

private:
    void run();

    const std::string apiSocket_;
    const std::string endpointSocket_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> refuse_{false};
    std::atomic<bool> mute_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> opens_{0};
    std::atomic<int> refusedCount_{0};
    std::mutex injectMutex_;
    std::vector<std::uint8_t> toEndpoint_, toHost_;
    std::thread thread_;
};

}  // namespace veltro::test::rdp
