// The lifecycle gate between the initialisation thread and the clean-up, in
// this process: a clean-up that finds the gate held deletes nothing, and an
// initialisation thread that comes after the clean-up loads nothing and
// touches nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/virtualchannel/src/hvd/RUVEvuri/AgentLifecycle.h"
#include "src/virtualchannel/src/hvd/RUVEvuri/HostNames.h"
#include "HostProcess.h"
#include "vc_agent/VirtualChannelAgent.h"

using namespace veltro::test;
using namespace VeltroVirtualChannel::hvd;
using Clock = std::chrono::steady_clock;

TEST(LifecycleGate, KeepsTheCleanUpAndTheInitialisationThreadApart) {
    TempDir app;
    std::filesystem::create_directories(app.file("SockBridge"));
    std::filesystem::copy_file(host::testLibrary("peer"), app.file("SockBridge/" + host::channelLibraryFile()));
    setEnvironment(appDataVariable(), app.path());
    protocolType.store(TCPSocket);
    LogCapture log;

    // The initialisation thread waits behind the test.
    lifecycleGate.acquire();
    ASSERT_TRUE(initAgent());
    ASSERT_NE(agentInstance, nullptr);
    ASSERT_NE(clientMonitor, nullptr);

    // A clean-up that cannot get the gate gives up at its deadline, deleting nothing.
    const auto start = Clock::now();
    EXPECT_FALSE(cleanUpAgent(Clock::now() + 300ms));
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_NE(agentInstance, nullptr);
    EXPECT_NE(clientMonitor, nullptr);
    EXPECT_FALSE(log.contains("Starting Virtual Channel Loader..."));

    lifecycleGate.release();
    ASSERT_TRUE(log.waitFor("initAgentThread - end"));
    EXPECT_NE(channelLoader, nullptr);
    EXPECT_NE(channelObject, nullptr);

    ASSERT_TRUE(cleanUpAgent(Clock::now() + 5000ms));
    EXPECT_EQ(agentInstance, nullptr);
    EXPECT_EQ(clientMonitor, nullptr);
    EXPECT_EQ(channelObject, nullptr);
    EXPECT_EQ(channelLoader, nullptr);
    EXPECT_EQ(log.count("Freeing library."), 1u);

    // An initialisation thread that gets the gate only now: without a check it
    // would load the library again and hand a channel to the deleted agent.
    log.clear();
    initAgentThread();
    EXPECT_EQ(channelLoader, nullptr);
    EXPECT_EQ(channelObject, nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, "initAgentThread()");

    // The gate is free again.
    EXPECT_TRUE(cleanUpAgent(Clock::now() + 100ms));
}
