// Two real agents over RdpBridge: the host agent in host mode, loading the
// stand-in for libxrdpapi as if inside an xrdp session, the peer agent in
// endpoint mode, and the tests' relay between them in place of chansrv, the
// remote-desktop link and the client's plug-in. Clients on both sides move
// data both ways; both agents end and leave nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "E2eSupport.h"
#include "RdpTestRelay.h"

using namespace veltro::test;
using namespace veltro::test::e2e;

TEST(RdpAgents, ClientsMoveDataBothWaysOverTheChannel) {
    TempDir rdp;
    const std::string sockets = rdp.file("sock");
    ASSERT_EQ(::mkdir(sockets.c_str(), 0700), 0);
    const std::string display = std::to_string(500 + ::getpid() % 1000);
    AgentSide host{"host", std::getenv("VELTRO_SESSION")};
    AgentSide peer{"peer", std::string(std::getenv("VELTRO_SESSION")) + "p"};
    peer.useRdp("mode = endpoint\nsocket_folder = " + sockets + "\n", {});
    host.useRdp("mode = host\nxrdpapi = " + binDir() + "/../lib/libfakexrdpapi.so\n",
                {{"XRDP_SESSION", "1"}, {"DISPLAY", ":" + display}, {"XRDP_SOCKET_PATH", rdp.path()}});
    veltro::test::rdp::RdpTestRelay relay(rdp.file("xrdpapi_" + display), sockets + "/Parlox.sock");
    constexpr uint32_t kRegion = 4096;
    const std::string up = "Media-host-to-peer-0001";
    const std::string down = "Generic-peer-to-host-01";
    {
        NotificationLog hostInfo;
        ASSERT_TRUE(peer.launch());
        ASSERT_TRUE(waitUntil([&] { return ::access((sockets + "/Parlox.sock").c_str(), F_OK) == 0; }, kLong))
            << peer.log();
        ASSERT_TRUE(host.launch());
        ASSERT_TRUE(hostInfo.waitFor({"ChannelUp"})) << describe(hostInfo.all()) << host.log();
        // RdpBridge says its version, the agent's own: no warning of an older library.
        EXPECT_EQ(host.log().find("does not say its version"), std::string::npos) << host.log();

        // Host to peer, through the client library and `veltro-client read`.
        std::vector<std::string> sent;
        uint32_t seed = 1;
        for (std::size_t size : {1u, 4097u, 65536u, 1u << 20, 3u}) sent.push_back(randomBytes(size, seed++));
        ASSERT_NO_FATAL_FAILURE(hostToPeerArrivesWhole(peer, hostInfo, up, kRegion, sent));

        // Peer to host, `veltro-client write` from a file and the library.
        Inbox atHost;
        veltro::client::StreamReader hostReader(down, kRegion, [&](const std::string& m) { atHost.add(m); });
        ASSERT_TRUE(hostReader.valid());
        ASSERT_TRUE(hostInfo.info().createStream(down, kRegion));
        ASSERT_TRUE(hostInfo.waitFor({"StreamUp", down + " READ"})) << describe(hostInfo.all());
        const std::string whole = randomBytes(300000, 101);
        writeFile(peer.file("whole.bin"), whole);
        const ToolResult wrote =
            peer.tool({"write", "--stream", down, "--size", std::to_string(kRegion), "--in", peer.file("whole.bin")});
        ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
        ASSERT_TRUE(atHost.waitCount(1)) << atHost.size();
        EXPECT_TRUE(sameBytes(atHost.all()[0], whole));
        EXPECT_EQ(relay.opens(), 1);
    }
    endBothLeavingNothing(host, peer);
    EXPECT_TRUE(waitUntil([&] { return ::access((sockets + "/Parlox.sock").c_str(), F_OK) != 0; }, kLong))
        << "the peer agent's socket outlived it";
}
