// RdpBridge's host mode on Windows: wtsapi32's WTSVirtualChannelOpenEx.
// Under wine it is a stub that opens nothing, as outside a remote-desktop
// session on Windows: the channel object runs on without a channel, keeps
// trying with back-off, and says why.
#include <gtest/gtest.h>

#include <string>

#include "channels/RdpBridge/RdpBridge.h"
#include "tests/support/TestSupport.h"

using namespace VeltroVirtualChannel::rdpbridge;
using namespace veltro::test;

TEST(RdpBridgeWindows, HostModeRunsOnWithoutAChannelAndSaysWhy) {
    TempDir dir;
    // No configuration file beside it: the defaults, host mode.
    RdpBridge channel(dir.file("RdpBridge.conf"), false, "Parlox");
    ASSERT_TRUE(channel.Start()) << channel.startFailure();
    ASSERT_TRUE(waitUntil([&] { return channel.problem().rfind("WTSVirtualChannelOpenEx failed", 0) == 0; }, 10s))
        << channel.problem();
    EXPECT_FALSE(channel.IsAvailable());
    EXPECT_NE(channel.figuresLine().find(" opens=0 "), std::string::npos) << channel.figuresLine();
    EXPECT_EQ(channel.figuresLine().find(" refused_opens=0 "), std::string::npos) << channel.figuresLine();
    channel.Stop();
}
