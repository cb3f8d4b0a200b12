// A local process of another user reaches none of the named objects of a
// running agent: its INFO regions (mapping, mutex, conditions), its instance
// marker and its events. The agent's objects are all private to its user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "tests/support/TestSupport.h"
#include "veltro/os/NamedObjects.h"

using namespace veltro::test;
using namespace veltro::test::host;

TEST(ForeignUser, CannotReachTheObjectsOfARunningAgent) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a process of another user is made by dropping root's privileges; run as root";
    }
    LaunchedAgent agent("Parlox", "CITRIX");
    ASSERT_TRUE(agent.waitStarted());
    auto has = [](const std::string& file) {
        auto objects = sessionObjects();
        return std::find(objects.begin(), objects.end(), file) != objects.end();
    };
    namespace names = veltro::names;
    const std::string input = "m." + names::infoInputRegionName("Parlox");
    ASSERT_TRUE(waitUntil([&] { return has(input) && has("m." + names::infoOutputRegionName("Parlox")); }, 20000ms));

    const std::string folder = veltro::os::sessionObjectFolder(std::getenv("VELTRO_SESSION"));
    std::vector<std::string> args{"65534", "65534", "probe", std::to_string(agent.pid()), folder};
    for (const auto& file : sessionObjects()) {
        struct stat st{};
        ASSERT_EQ(stat((folder + "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, geteuid()) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        args.push_back(file);
    }
    // The regions' mutexes and conditions, the marker and the shutdown event
    // are among them.
    const std::string local(names::kSessionNamespace);
    for (const std::string& file :
         {"x." + names::regionMutexName(names::infoInputRegionName("Parlox")),
          "c." + names::regionReadConditionName(names::infoOutputRegionName("Parlox")),
          "e." + names::agentObjectName(names::AgentObject::ShutdownEvent, "Parlox").substr(local.size()),
          "m." + names::agentObjectName(names::AgentObject::InstanceMarker, "Parlox").substr(local.size())}) {
        EXPECT_NE(std::find(args.begin(), args.end(), file), args.end()) << file;
    }
    ChildProcess probe(binDir() + "/foreign_user", args);
    EXPECT_EQ(probe.waitExit(10000ms), 0);

    // The agent goes on as before and ends when asked.
    EXPECT_TRUE(has(input));
    agent.requestShutdown();
    EXPECT_EQ(agent.waitExit(20000ms), 0);
}
