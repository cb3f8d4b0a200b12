// Start-up of the host process, run as a real child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "HostProcess.h"
#include "tests/support/TestSupport.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

using namespace veltro::test;
using veltro::os::Event;
using veltro::os::FileMapping;

namespace {

using veltro::names::AgentObject;
using veltro::test::host::agentObject;

std::string agentPath() { return binDir() + "/veltroruvevuri"; }

// Sets the shutdown event of `clientName`. The caller holds the result until
// the agent has ended: an event that nobody holds is gone.
Event requestShutdown(const std::wstring& clientName) {
    Event shutdown = Event::createOrOpen(agentObject(AgentObject::ShutdownEvent, clientName), true, false);
    EXPECT_TRUE(shutdown.set());
    return shutdown;
}

}  // namespace

struct GoodCommandLine {
    const char* name;
    std::string fields;  // "{dir}" stands for the log folder
    std::string clientTypeLine;
    std::wstring clientName;
};

void PrintTo(const GoodCommandLine& commandLine, std::ostream* out) { *out << commandLine.fields; }

class StartupTest : public ::testing::TestWithParam<GoodCommandLine> {};

TEST_P(StartupTest, LogsBannerPublishesMarkerAndEndsOnItsShutdownEvent) {
    TempDir dir;
    std::string fields = GetParam().fields;
    fields.replace(fields.find("{dir}"), 5, dir.path());
    ChildProcess agent(agentPath(), {fields});
    const std::string log = dir.file("VirtualChannel.log");

    for (const char* line : {"*---------------------------------------------------------*", "Logging Started.",
                             "Product Version: 1.0.0.326", GetParam().clientTypeLine.c_str(),
                             "Starting the thread which waits on ruvevuri termination event.",
                             // Started without a launcher: there is no start event to set.
                             "Event for ruvevuri start not found.", "blocking on g_hEvent"}) {
        EXPECT_TRUE(waitUntil([&] { return readFile(log).find(line) != std::string::npos; })) << line;
    }
    EXPECT_TRUE(FileMapping::open(agentObject(AgentObject::InstanceMarker, GetParam().clientName)));

    // Another client's shutdown event is not ours.
    const std::wstring other = GetParam().clientName == L"Parlox" ? L"Roomaly" : L"Parlox";
    Event otherShutdown = requestShutdown(other);
    EXPECT_FALSE(agent.waitExit(300ms).has_value());

    Event shutdown = requestShutdown(GetParam().clientName);
    EXPECT_EQ(agent.waitExit(), 0);
    std::string text = readFile(log);
    EXPECT_NE(text.find("ruvevuri received termination event. Process will terminate now"), std::string::npos);
    EXPECT_NE(text.find("runAgent exiting"), std::string::npos);
    EXPECT_FALSE(FileMapping::open(agentObject(AgentObject::InstanceMarker, GetParam().clientName)));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, StartupTest,
    ::testing::Values(GoodCommandLine{"Exact", "{dir}|Parlox|CITRIX", "Client Type: Parlox", L"Parlox"},
                      // A trailing separator gives the same log file.
                      GoodCommandLine{"TrailingSeparator", "{dir}/|Parlox|CITRIX", "Client Type: Parlox", L"Parlox"},
                      // Names are case-sensitive: lower case is client type 0.
                      GoodCommandLine{"LowerCase", "{dir}|parlox|citrix", "Client Type: parlox", L"Unknown"},
                      GoodCommandLine{"UnknownTcp", "{dir}|Unknown|TCPSocket", "Client Type: Unknown", L"Unknown"},
                      GoodCommandLine{"SessivaVmware", "{dir}|Sessiva|VMWARE", "Client Type: Sessiva", L"Sessiva"}),
    [](const ::testing::TestParamInfo<GoodCommandLine>& param) { return std::string(param.param.name); });

// The log folder is taken as the command line gives it, whatever its script.
TEST(Startup, ALogFolderWithANonAsciiNameIsUsed) {
    TempDir dir;
    const std::string folder = dir.file("Journal-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE5\xBF\x97");  // "Journal-été-日志"
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(std::u8string(folder.begin(), folder.end()))));
    ChildProcess agent(agentPath(), {folder + "|Parlox|TCPSocket"});
    EXPECT_TRUE(waitUntil([&] {
        return readFile(folder + "/VirtualChannel.log").find("blocking on g_hEvent") != std::string::npos;
    }));
    Event shutdown = requestShutdown(L"Parlox");
    EXPECT_EQ(agent.waitExit(), 0);
}

TEST(Startup, AWrongCommandLineShowsTheMessageAndExitsTwoWithoutALog) {
    struct Run {
        std::string fields;
        TempDir dir;
        std::unique_ptr<ChildProcess> agent;
    };
    std::vector<Run> runs(6);
    runs[0].fields = "{dir}|Parlox";
    runs[1].fields = "{dir}|Parlox|CITRIX|extra";
    runs[2].fields = "";
    runs[3].fields = "{dir}/\xC0\xAF|Parlox|CITRIX";  // an overlong '/' is not text
    runs[4].fields = "-h";                             // only --help and --version alone are options
    runs[5].fields = "--help --version";
    // All at once: under Wine the failing message box can take many seconds
    // when the machine is busy, and the cases need not wait for each other.
    for (Run& run : runs) {
        if (auto at = run.fields.find("{dir}"); at != std::string::npos) run.fields.replace(at, 5, run.dir.path());
        run.agent = std::make_unique<ChildProcess>(agentPath(), std::vector<std::string>{run.fields},
                                                   std::map<std::string, std::string>{}, run.dir.file("stdout"),
                                                   run.dir.file("stderr"));
    }
    for (Run& run : runs) {
        EXPECT_EQ(run.agent->waitExit(90000ms), 2) << run.fields;
        EXPECT_EQ(readFile(run.dir.file("stderr")), "RuvEvuri: Wrong command line\n") << run.fields;
        EXPECT_FALSE(std::filesystem::exists(run.dir.file("VirtualChannel.log"))) << run.fields;
    }
}

TEST(Startup, ShutdownRequestedBeforeStartIsNotLost) {
    TempDir dir;
    Event shutdown = Event::createOrOpen(agentObject(AgentObject::ShutdownEvent, L"Roomaly"), true, false);
    ASSERT_TRUE(shutdown.set());
    ChildProcess agent(agentPath(), {dir.path() + "|Roomaly|TCPSocket"});
    EXPECT_EQ(agent.waitExit(), 0);
    EXPECT_NE(readFile(dir.file("VirtualChannel.log")).find("runAgent exiting"), std::string::npos);
}

// --help and --version alone print on standard output and exit with 0,
// without a log or any named object.
TEST(Startup, HelpAndVersionPrintAndExitZero) {
    for (const auto& [option, expected] : std::vector<std::pair<std::string, std::string>>{
             {"--help", "Usage: veltroruvevuri \"LOG_FOLDER|CLIENT|PROTOCOL\"\n"},
             {"--version", "veltroruvevuri 1.0.0.326\n"}}) {
        SCOPED_TRACE(option);
        TempDir dir;
        ChildProcess agent(agentPath(), {option}, {}, dir.file("stdout"), dir.file("stderr"));
        EXPECT_EQ(agent.waitExit(90000ms), 0);
        EXPECT_EQ(readFile(dir.file("stdout")).rfind(expected, 0), 0u) << readFile(dir.file("stdout"));
        EXPECT_EQ(readFile(dir.file("stderr")), "");
        EXPECT_FALSE(FileMapping::open(agentObject(AgentObject::InstanceMarker, L"Unknown")));
    }
}
