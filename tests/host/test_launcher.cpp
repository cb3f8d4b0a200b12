// The launcher as a user runs it: the client tool starts the agent, waits for
// its start event, and later asks it to end.
#include <gtest/gtest.h>

#include "HostProcess.h"
#include "veltro/Version.h"

using namespace veltro::test;
using namespace veltro::test::host;

namespace {

std::string describe(const std::vector<LogLine>& lines) {
    std::string text;
    for (const LogLine& line : lines) text += "[" + line.level + "] " + line.function + " - " + line.message + "\n";
    return text;
}

}  // namespace

TEST(Launcher, ClientToolStartsTheAgentAndEndsIt) {
    TempDir logDir;
    TempDir work;
    ChildProcess launch(binDir() + "/veltro-client",
                        {"launch", "--agent", binDir() + "/veltroruvevuri", "--log-dir", logDir.path(), "--client",
                         "Roomaly", "--protocol", "NONE", "--timeout", "20000"},
                        {}, work.file("launch.out"));
    ASSERT_EQ(launch.waitExit(30000ms), 0);
    const std::string out = readFile(work.file("launch.out"));
    const std::string marker = "agent started, process id ";
    ASSERT_NE(out.find(marker), std::string::npos) << out;
    const uint32_t pid = static_cast<uint32_t>(std::stoul(out.substr(out.find(marker) + marker.size())));
    const std::string log = logDir.file("VirtualChannel.log");
    EXPECT_TRUE(waitUntil([&] {
        return countExact(parseLog(readFile(log)), "SetEvent for ruvevuri start done successfully.") == 1;
    }));

    // The tool lets go of the shutdown event at once: ask only once the agent
    // holds it, or the request would vanish with the tool.
    ASSERT_TRUE(waitUntil([&] {
        return static_cast<bool>(veltro::os::Event::open(agentObject(veltro::names::AgentObject::ShutdownEvent, L"Roomaly")));
    }, 20000ms));
    ChildProcess shutdown(binDir() + "/veltro-client", {"shutdown", "--client", "Roomaly"}, {}, work.file("shutdown.out"));
    EXPECT_EQ(shutdown.waitExit(20000ms), 0);
    EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }, 20000ms));
    const auto lines = parseLog(readFile(log));
    EXPECT_EQ(countExact(lines, "runAgent exiting"), 1u) << describe(lines);
    EXPECT_EQ(host::sessionObjects(), std::vector<std::string>{});
}

// The tool answers --version alone, although every other use needs a command.
TEST(Launcher, ClientToolTellsItsVersion) {
    TempDir work;
    ChildProcess tool(binDir() + "/veltro-client", {"--version"}, {}, work.file("version.out"));
    ASSERT_EQ(tool.waitExit(20000ms), 0);
    std::string out = readFile(work.file("version.out"));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(out, std::string("veltro-client ") + veltro::kVersion);
}

// A user's copy of the channel library older than the agent (an upgrade left
// it behind) is loaded, and the client tool shows its version and warns.
TEST(Launcher, ClientToolShowsAnOlderChannelLibraryAndWarns) {
    LaunchedAgent agent("Roomaly", "TCPSocket", LaunchedAgent::AppData::Present, "oldversion");
    ASSERT_TRUE(agent.waitStarted());
    const std::string warning = "is version 1.0.0.1, older than the agent (" + std::string(veltro::kVersion) +
                                "): after an upgrade, run the package's install.sh again";
    ASSERT_TRUE(waitUntil([&] { return agent.logText().find(warning) != std::string::npos; })) << agent.logText();
    TempDir work;
    ChildProcess status(binDir() + "/veltro-client", {"status", "--json", "--client", "Roomaly"}, {},
                        work.file("status.out"), work.file("status.err"));
    EXPECT_EQ(status.waitExit(20000ms), 0);
    const std::string out = readFile(work.file("status.out"));
    EXPECT_NE(out.find("\"channel_library_version\":\"1.0.0.1\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"channel_library_warning\":\"Channel library "), std::string::npos) << out;
    const std::string err = readFile(work.file("status.err"));
    EXPECT_NE(err.find("veltro-client status: warning: Channel library "), std::string::npos) << err;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    agent.requestShutdown();
    EXPECT_EQ(agent.waitExit(20000ms), 0);
}
