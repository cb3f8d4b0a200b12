// Two agents as real processes, each in a session of its own, joined by
// SockBridge over loopback: the fixture of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "E2eSupport.h"

namespace veltro::test::e2e {

class EndToEnd : public ::testing::Test {
protected:
    // Launches the host, listening on a free port, then the peer, connecting
    // to `port` (0: straight to the host).
    void startHost(const std::string& key) {
        host.configure({"listen", 0, key});
        ASSERT_TRUE(host.launch());
        ASSERT_TRUE(host.waitListening()) << host.log();
    }
    void startPeer(uint16_t port, const std::string& key) {
        peer.configure({"connect", port, key});
        ASSERT_TRUE(peer.launch());
    }
    // Ends both agents and checks that neither left anything behind.
    void endBoth() { endBothLeavingNothing(host, peer); }

    // Both agents up and connected, as the host's client hears it.
    void startConnected(NotificationLog& hostInfo) {
        ASSERT_NO_FATAL_FAILURE(startHost(secret));
        ASSERT_NO_FATAL_FAILURE(startPeer(host.listeningPort(), secret));
        ASSERT_TRUE(hostInfo.waitFor({"ChannelUp"})) << describe(hostInfo.all()) << host.log();
    }
    // A reader on the peer's side (`veltro-client read`, which needs the peer
    // agent running) of stream `name` into `<tag>.txt`, once it is ready.
    std::unique_ptr<ChildProcess> startPeerReader(const std::string& name, uint32_t region, const std::string& tag) {
        auto reader = peer.startTool({"read", "--stream", name, "--size", std::to_string(region), "--out",
                                      peer.file(tag + ".txt"), "--lines", "--ready-file", peer.file(tag + ".ready")},
                                     peer.file(tag + ".out"), peer.file(tag + ".err"));
        EXPECT_TRUE(waitUntil([&] { return !readFile(peer.file(tag + ".ready")).empty(); }, kLong))
            << readFile(peer.file(tag + ".err"));
        return reader;
    }

    const std::string secret = freshSecret();
    AgentSide host{"host", std::getenv("VELTRO_SESSION")};
    AgentSide peer{"peer", std::string(std::getenv("VELTRO_SESSION")) + "p"};
};

}  // namespace veltro::test::e2e
