// The whole life of the host process, run as a real child process: the agent
// and its channel library, the start event, the ways the process is asked to
// end, the bounded clean-up and the watchdog.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "HostProcess.h"
#include "tools/toolkit/Toolkit.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"

using namespace veltro::test;
using namespace veltro::test::host;
using Clock = std::chrono::steady_clock;

namespace {

// What every run that starts normally logs before it sleeps.
const std::vector<Expected> kStartUp = {
    {"debug", "runAgent()"},
    {"info", "Starting Veltro HVD Agent"},
    {"info", "Veltro RUVEvuri started successfully"},
    {"info", "SetEvent for ruvevuri start done successfully."},
    {"debug", "blocking on g_hEvent"},
};

std::string describe(const std::vector<LogLine>& lines) {
    std::string text;
    for (const LogLine& line : lines) text += "[" + line.level + "] " + line.function + " - " + line.message + "\n";
    return text;
}

// A client process of the agent (tests/host/HostTestClient.cpp) that has
// registered itself and exits when told to.
class TestClient {
public:
    TestClient(const std::string& clientName, uint32_t clientType)
        : process_(binDir() + "/host_test_client", {clientName, std::to_string(clientType), dir_.file("quit")}) {}
    pid_t pid() const { return process_.pid(); }
    void quit() { std::ofstream(dir_.file("quit")) << "quit\n"; }
    std::optional<int> waitExit() { return process_.waitExit(20000ms); }

private:
    TempDir dir_;
    ChildProcess process_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The channel library's outcomes. In each the launcher sees the start event,
// the agent keeps running whatever became of its channel, and the shutdown
// event ends it with a full clean-up and exit code 0, leaving no named object.

struct LibraryCase {
    const char* name;
    const char* protocol;
    LaunchedAgent::AppData appData;
    const char* library;  // "" for none
    std::vector<Expected> loading;  // "{app}": the local application-data folder, "{sep}": the path separator
    std::vector<std::string> absent;
    bool channel;  // the agent gets a channel object
    bool loaded;   // the library is loaded until the clean-up frees it
};

void PrintTo(const LibraryCase& c, std::ostream* out) { *out << c.name; }

class ChannelLibraryOutcome : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(ChannelLibraryOutcome, AgentRunsOnAndEndsOnItsShutdownEvent) {
    const LibraryCase& c = GetParam();
    LaunchedAgent agent("Roomaly", c.protocol, c.appData, c.library);
    ASSERT_TRUE(agent.waitStarted());
    ASSERT_TRUE(agent.waitForLine("initAgentThread - end")) << agent.logText();
    if (c.channel) {
        EXPECT_TRUE(agent.waitForLine("hvda - Virtual Channel Agents are connected")) << agent.logText();
    }
    // Whatever became of the channel, the process stays up.
    EXPECT_FALSE(agent.waitExit(300ms).has_value());

    agent.requestShutdown();
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const std::vector<LogLine> lines = agent.log();

    std::vector<Expected> loading = c.loading;
    for (Expected& line : loading) {
        if (auto at = line.message.find("{app}"); at != std::string::npos) line.message.replace(at, 5, agent.appDataDir());
        for (auto at = line.message.find("{sep}"); at != std::string::npos; at = line.message.find("{sep}"))
            line.message.replace(at, 5, veltro::os::fileSeparator());
    }
    EXPECT_EQ(findInOrder(lines, kStartUp), "") << describe(lines);
    EXPECT_EQ(findInOrder(lines, loading), "") << describe(lines);
    for (const std::string& text : c.absent) {
        for (const LogLine& line : lines) EXPECT_EQ(line.message.find(text), std::string::npos) << line.message;
    }
    EXPECT_EQ(countExact(lines, "Could not get an instance of underlaying channel"), c.channel ? 0u : 1u);
    // The initialisation thread's lines carry its own name.
    for (const LogLine& line : lines) {
        if (line.message == "initAgentThread()" || line.message == "initAgentThread - end") {
            EXPECT_NE(line.function.find("initializeUnderlyingChannelThread"), std::string::npos) << line.function;
        }
    }

    // The clean-up, in its order: the agent, then the channel's library.
    std::vector<Expected> cleanUp = {{"info", "ruvevuri received termination event. Process will terminate now"},
                                     {"debug", "hvda - Destroying Virtual Channel Agent"},
                                     {"debug", "hvda - Finished releasing resources"}};
    if (c.loaded) cleanUp.push_back({"debug", "Freeing library."});
    cleanUp.push_back({"debug", "runAgent exiting"});
    EXPECT_EQ(findInOrder(lines, cleanUp), "") << describe(lines);
    EXPECT_EQ(countExact(lines, "runAgent exiting without cleaning up"), 0u);
    EXPECT_EQ(countExact(lines, "Time out, and terminal current process."), 0u);
    if (c.channel) {
        EXPECT_EQ(findInOrder(lines, {{"info", "hvda - requestDisconnect()"}, {"debug", "Freeing library."}}), "");
    }

    // Nothing of the agent outlives it.
    agent.closeEvents();
    EXPECT_EQ(host::sessionObjects(), std::vector<std::string>{});
}

const std::vector<Expected> kTcpLoad = {
    {"debug", "Starting Virtual Channel Loader..."},
    {"debug", "TCP socket dll path: {app}{sep}SockBridge{sep}"},
    {"info", "TCP socket environment detected."},
    {"debug", "32bit windows detected, set vdpService.dll path to 32bit path"},
};

std::vector<Expected> operator+(std::vector<Expected> a, const std::vector<Expected>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ChannelLibraryOutcome,
    ::testing::Values(
        LibraryCase{"LoadsAndConnects", "TCPSocket", LaunchedAgent::AppData::Present, "peer",
                    kTcpLoad + std::vector<Expected>{{"debug", "Virtual Channel library loaded."},
                                                     {"debug", "Virtual Channel Loader started."},
                                                     {"debug", "Getting the function address of the class factory."},
                                                     {"debug", "Address found, querying it..."},
                                                     {"debug", "Object retreived."},
                                                     {"debug", "initAgentThread - end"}},
                    {"Library could not be loaded", "No function address found"}, true, true},
        LibraryCase{"LibraryMissing", "TCPSocket", LaunchedAgent::AppData::Present, "",
                    kTcpLoad + std::vector<Expected>{{"error", "Library could not be loaded, reason: 126"},
                                                     {"debug", "ERROR_MOD_NOT_FOUND"},
                                                     {"debug", "Virtual Channel Loader started."},
                                                     {"error", "Could not get an instance of underlaying channel"},
                                                     {"debug", "initAgentThread - end"}},
                    {"Getting the function address", "Freeing library."}, false, false},
        LibraryCase{"FactoryMissing", "TCPSocket", LaunchedAgent::AppData::Present, "nofactory",
                    kTcpLoad + std::vector<Expected>{{"debug", "Virtual Channel library loaded."},
                                                     {"debug", "Virtual Channel Loader started."},
                                                     {"debug", "Getting the function address of the class factory."},
                                                     {"error", "No function address found, error: 127"},
                                                     {"debug", "ERROR_PROC_NOT_FOUND"},
                                                     {"error", "Could not get an instance of underlaying channel"},
                                                     {"error", "No channel: {app}{sep}SockBridge{sep}SockBridge.dll "
                                                               "has no factory CreateInstance (error 127)"},
                                                     {"debug", "initAgentThread - end"}},
                    {"Address found", "Object retreived."}, false, true},
        LibraryCase{"NoProtocol", "NONE", LaunchedAgent::AppData::Present, "peer",
                    {{"debug", "Starting Virtual Channel Loader..."},
                     {"error", "Unsupported protocol #NONE"},
                     {"debug", "Virtual Channel Loader started."},
                     {"error", "Could not get an instance of underlaying channel"},
                     {"error", "No channel: unsupported protocol NONE: no channel library (CITRIX, VMWARE, TCPSocket or RDP)"}},
                    {"environment detected", "Library could not be loaded", "Getting the function address",
                     "32bit windows", "Freeing library."},
                    false, false},
        LibraryCase{"NoLocalAppDataFolder", "TCPSocket", LaunchedAgent::AppData::Missing, "",
                    {{"debug", "Starting Virtual Channel Loader..."},
                     {"debug", "Virtual Channel Loader started."},
                     {"error", "Could not get an instance of underlaying channel"},
                     {"error", "No channel: no local application-data folder exists to load SockBridge from"}},
                    {"TCP socket", "Library could not be loaded", "Unsupported protocol", "32bit windows",
                     "Getting the function address"},
                    false, false},
        LibraryCase{"CitrixLibraryAbsent", "CITRIX", LaunchedAgent::AppData::Present, "peer",
                    {{"info", "Citrix environment detected."},
                     {"debug", "32bit windows detected, set vdpService.dll path to 32bit path"},
                     {"error", "Library could not be loaded, reason: 126"},
                     {"debug", "ERROR_MOD_NOT_FOUND"},
                     {"debug", "Virtual Channel Loader started."}},
                    {"TCP socket", "Freeing library."}, false, false}),
    [](const ::testing::TestParamInfo<LibraryCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// A library load that outlasts the clean-up's patience.

// The start event does not wait for the library: a 7-second load still ends in
// a connected agent, and the clean-up after it is complete.
TEST(SlowChannelLibrary, StartEventComesFirstAndTheAgentConnectsWhenTheLoadEnds) {
    LaunchedAgent agent("Parlox", "TCPSocket", LaunchedAgent::AppData::Present, "slow");
    ASSERT_TRUE(agent.waitStarted());
    EXPECT_FALSE(agent.hasLine("Virtual Channel library loaded."));
    EXPECT_TRUE(agent.waitForLine("hvda - Virtual Channel Agents are connected", 30000ms)) << agent.logText();

    agent.requestShutdown();
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const auto lines = agent.log();
    EXPECT_EQ(findInOrder(lines, {{"debug", "hvda - Destroying Virtual Channel Agent"},
                                  {"debug", "Freeing library."},
                                  {"debug", "runAgent exiting"}}),
              "")
        << describe(lines);
}

struct StuckLoadCase {
    const char* name;
    const char* library;
};

void PrintTo(const StuckLoadCase& c, std::ostream* out) { *out << c.name; }

class StuckLoad : public ::testing::TestWithParam<StuckLoadCase> {};

// Shut down while the initialisation thread is inside the load: the clean-up
// gives up after 5 s, deletes nothing, and the process ends with 0 well before
// the watchdog would end it, whether the load would end later or never.
TEST_P(StuckLoad, CleanUpGivesUpAfterFiveSecondsAndTheProcessEnds) {
    LaunchedAgent agent("Sessiva", "TCPSocket", LaunchedAgent::AppData::Present, GetParam().library);
    ASSERT_TRUE(agent.waitStarted());
    ASSERT_TRUE(agent.waitForLine("TCP socket environment detected."));
    EXPECT_FALSE(agent.hasLine("Virtual Channel library loaded."));

    const auto asked = Clock::now();
    agent.requestShutdown();
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, 4000ms);
    EXPECT_LT(took, 15000ms);

    const auto lines = agent.log();
    EXPECT_EQ(findInOrder(lines, {{"info", "ruvevuri received termination event. Process will terminate now"},
                                  {"debug", "runAgent exiting without cleaning up"}}),
              "")
        << describe(lines);
    for (const char* text : {"runAgent exiting", "hvda - Destroying Virtual Channel Agent", "Freeing library.",
                             "Virtual Channel library loaded.", "Time out, and terminal current process."}) {
        EXPECT_EQ(countExact(lines, text), 0u) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, StuckLoad,
                         ::testing::Values(StuckLoadCase{"SevenSeconds", "slow"}, StuckLoadCase{"Never", "hang"}),
                         [](const ::testing::TestParamInfo<StuckLoadCase>& param) { return std::string(param.param.name); });

// A clean-up that itself never ends (the channel object's destructor hangs):
// the watchdog ends the process 10 s after the wake-up, with exit code 0.
TEST(Watchdog, EndsAStuckCleanUpAfterTenSeconds) {
    LaunchedAgent agent("Parlox", "TCPSocket", LaunchedAgent::AppData::Present, "stuckdelete");
    ASSERT_TRUE(agent.waitStarted());
    ASSERT_TRUE(agent.waitForLine("hvda - Virtual Channel Agents are connected")) << agent.logText();

    const auto asked = Clock::now();
    agent.requestShutdown();
    EXPECT_FALSE(agent.waitExit(7000ms).has_value());
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    EXPECT_LT(Clock::now() - asked, 20000ms);

    const auto lines = agent.log();
    EXPECT_EQ(findInOrder(lines, {{"debug", "hvda - Finished releasing resources"},
                                  {"error", "Time out, and terminal current process."}}),
              "")
        << describe(lines);
    EXPECT_EQ(countExact(lines, "runAgent exiting"), 0u);
    EXPECT_EQ(countExact(lines, "Freeing library."), 0u);
}

// ---------------------------------------------------------------------------
// A stop request of the system: a service manager's SIGTERM, a terminal's
// Ctrl+C. (Windows delivers those only to a process with a console, which the
// agent, a GUI program, does not have.)

#ifndef _WIN32
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, TakesTheShutdownPathAndLeavesNothingBehind) {
    LaunchedAgent agent("Parlox", "TCPSocket", LaunchedAgent::AppData::Present, "peer");
    ASSERT_TRUE(agent.waitStarted());
    ASSERT_TRUE(agent.waitForLine("hvda - Virtual Channel Agents are connected")) << agent.logText();

    ASSERT_EQ(::kill(agent.pid(), GetParam()), 0);
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const auto lines = agent.log();
    EXPECT_EQ(findInOrder(lines, {{"info", "ruvevuri received a stop request. Process will terminate now"},
                                  {"info", "hvda - requestDisconnect()"},
                                  {"debug", "hvda - Finished releasing resources"},
                                  {"debug", "Freeing library."},
                                  {"debug", "runAgent exiting"}}),
              "")
        << describe(lines);
    EXPECT_EQ(countExact(lines, "runAgent exiting without cleaning up"), 0u);

    agent.closeEvents();
    EXPECT_EQ(host::sessionObjects(), std::vector<std::string>{});
    // Its folder too, once the launcher's events are gone as well.
    EXPECT_FALSE(std::filesystem::exists(veltro::os::sessionObjectFolder(std::getenv("VELTRO_SESSION"))));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });
#endif

// ---------------------------------------------------------------------------
// The last client's exit.

TEST(LastClient, ItsExitEndsTheAgentAndLeavesNothingBehind) {
    LaunchedAgent agent("Roomaly", "TCPSocket", LaunchedAgent::AppData::Present, "peer");
    ASSERT_TRUE(agent.waitStarted());
    TestClient client("Roomaly", 2);
    ASSERT_TRUE(agent.waitForLine("Add hvd client info, client type: 2, pid: " + std::to_string(client.pid())))
        << agent.logText();
    EXPECT_FALSE(agent.waitExit(300ms).has_value());

    client.quit();
    EXPECT_EQ(client.waitExit(), 0);
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const auto lines = agent.log();
    EXPECT_EQ(findInOrder(lines, {{"info", "All hvd clients have exited, ruvevuri will terminate now"},
                                  {"debug", "hvda - Destroying Virtual Channel Agent"},
                                  {"debug", "runAgent exiting"}}),
              "")
        << describe(lines);
    EXPECT_EQ(countExact(lines, "ruvevuri received termination event. Process will terminate now"), 0u);

    // Not even the shutdown event that the agent created and waited on.
    agent.closeEvents();
    EXPECT_EQ(host::sessionObjects(), std::vector<std::string>{});
}

// A second agent of the same client in the session ends at once, says why,
// and leaves the first one as it was: its marker, its regions and its clients.
TEST(SecondAgent, EndsAtOnceAndLeavesTheFirstOneAlone) {
    LaunchedAgent first("Roomaly", "NONE");
    ASSERT_TRUE(first.waitStarted());
    veltro::client::InfoChannel info("Roomaly", {});
    ASSERT_TRUE(info.valid());

    LaunchedAgent second("Roomaly", "NONE");
    EXPECT_EQ(second.waitExit(20000ms), 3);  // it did not start
    EXPECT_TRUE(second.hasLine("Another agent of client Roomaly runs in this session (process " +
                               std::to_string(first.pid()) + "); this one ends."))
        << second.logText();
    EXPECT_EQ(countExact(second.log(), "hvda - Virtual Channel Agent created (PRINT_MESSAGES: disabled)"), 0u)
        << second.logText();

    EXPECT_FALSE(first.waitExit(300ms).has_value());
    EXPECT_EQ(veltro::client::runningAgentProcessId("Roomaly"), static_cast<uint32_t>(first.pid()));
    EXPECT_TRUE(info.requestProcessId());
    EXPECT_TRUE(info.health());
    first.requestShutdown();
    EXPECT_EQ(first.waitExit(20000ms), 0);
}

// A killed agent leaves its regions behind, held by nobody; the next agent of
// the session removes them when it starts.
TEST(LastClient, AKilledAgentsRegionsAreGoneWhenTheNextAgentStarts) {
    const std::string region = "m.Media1xxxxxxxxxx";
    {
        LaunchedAgent agent("Roomaly", "NONE");
        ASSERT_TRUE(agent.waitStarted());
        {
            veltro::client::InfoChannel info("Roomaly", {});
            ASSERT_TRUE(info.valid());
            ASSERT_TRUE(info.createStream("Media1xxxxxxxxxx", 4u << 20));
            ASSERT_TRUE(agent.waitForLine("hvda - CreateStream for writing: Media1xxxxxxxxxx")) << agent.logText();
        }
        agent.kill();
        ASSERT_TRUE(agent.waitExit(10000ms).has_value());
        agent.closeEvents();
    }
#if !defined(_WIN32)
    // Windows removes an object with its last holder; here its file stays.
    const auto left = host::sessionObjects();
    ASSERT_NE(std::find(left.begin(), left.end(), region), left.end());
#endif

    LaunchedAgent next("Roomaly", "NONE");
    ASSERT_TRUE(next.waitStarted());
    const auto after = host::sessionObjects();
    EXPECT_EQ(std::find(after.begin(), after.end(), region), after.end());
    next.requestShutdown();
    EXPECT_EQ(next.waitExit(20000ms), 0);
}

struct BothCase {
    const char* name;
    bool shutdownFirst;
};

void PrintTo(const BothCase& c, std::ostream* out) { *out << c.name; }

class ShutdownAndLastClient : public ::testing::TestWithParam<BothCase> {};

// Both causes at once: the first wakes the agent, the second changes nothing;
// one clean-up, exit code 0.
TEST_P(ShutdownAndLastClient, OneCleanUpWhicheverComesFirst) {
    LaunchedAgent agent("Sessiva", "NONE");
    ASSERT_TRUE(agent.waitStarted());
    TestClient client("Sessiva", 3);
    ASSERT_TRUE(agent.waitForLine("Add hvd client info, client type: 3, pid: " + std::to_string(client.pid())))
        << agent.logText();

    if (GetParam().shutdownFirst) agent.requestShutdown();
    client.quit();
    if (!GetParam().shutdownFirst) agent.requestShutdown();
    EXPECT_EQ(client.waitExit(), 0);
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const auto lines = agent.log();
    EXPECT_EQ(countExact(lines, "runAgent exiting"), 1u) << describe(lines);
    EXPECT_EQ(countExact(lines, "hvda - Destroying Virtual Channel Agent"), 1u);
    EXPECT_EQ(countExact(lines, "runAgent exiting without cleaning up"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ShutdownAndLastClient,
                         ::testing::Values(BothCase{"ShutdownFirst", true}, BothCase{"ClientFirst", false}),
                         [](const ::testing::TestParamInfo<BothCase>& param) { return std::string(param.param.name); });

// A client that registers and leaves while the agent is still loading its
// channel library is not lost either: the agent does not run on for ever. (The
// load never ends here, so that the client's exit falls inside it however
// slowly the client starts.)
TEST(LastClient, ExitDuringAStuckLoadStillEndsTheAgent) {
    LaunchedAgent agent("Parlox", "TCPSocket", LaunchedAgent::AppData::Present, "hang");
    ASSERT_TRUE(agent.waitStarted());
    TestClient client("Parlox", 1);
    ASSERT_TRUE(agent.waitForLine("Add hvd client info, client type: 1, pid: " + std::to_string(client.pid())));
    client.quit();
    EXPECT_EQ(client.waitExit(), 0);
    EXPECT_EQ(agent.waitExit(20000ms), 0);
    const auto lines = agent.log();
    EXPECT_EQ(findInOrder(lines, {{"info", "All hvd clients have exited, ruvevuri will terminate now"},
                                  {"debug", "runAgent exiting without cleaning up"}}),
              "")
        << describe(lines);
}
