// veltro-client as its users meet it: wrong command lines, no agent to talk
// to, an agent that does not start, and the answers of a running agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "E2eSupport.h"
#include "E2eSystem.h"

using namespace veltro::test;
using namespace veltro::test::e2e;

namespace {

std::string secret() { return randomBytes(32, 42); }

// An empty part is found in any text, so an expectation built on this needs a part that is not
// empty to check anything.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Each wrong command line is refused with exit code 2 and says why, before
// anything else happens.
TEST(VeltroClient, WrongCommandLinesAreRefusedWithTheReason) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    // args is what follows the program's name. says is only a part of the expected reason, so the
    // wording around it may change without breaking a case.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case has one thing wrong, often just past a limit: --size is refused at 0 and at
    // 67108865, which is 64 MiB plus one byte. The text of 10240 bytes would fit the region alone
    // but not as a message: in the layout that the MessageLayout tests pin down, the key X takes 4
    // bytes ("1:X,") and the text 10247 with its length and comma, 10251 in all. Names are refused
    // for '/', for '\' and for a length of 176.
    const std::vector<Case> cases = {
        {{}, "A subcommand is required"},
        {{"stauts"}, "unknown command 'stauts' (launch, shutdown, status, send, watch, write, read, register, stats)"},
        {{"launch"}, "--log-dir is required"},
        {{"launch", "--log-dir", "/tmp", "--protocol", "tcp"}, "tcp not in"},
        {{"shutdown", "--client", "Nobody"}, "unknown client 'Nobody'"},
        {{"write"}, "--stream is required"},
        {{"write", "--stream", "a/b"}, "'a/b' is not a stream name"},
        {{"write", "--stream", std::string(176, 'x')}, "is not a stream name"},
        {{"write", "--stream", "Media-x", "--size", "0"}, "--size"},
        {{"write", "--stream", "Media-x", "--size", "67108865"}, "--size"},
        {{"write", "--stream", "Media-x", "--lines", "--message-size", "10"}, "excludes"},
        {{"read", "--stream", "Media-x", "--messages", "0"}, "--messages"},
        {{"send"}, "request is required"},
        {{"send", "Hello"}, "unknown request 'Hello'"},
        {{"send", "CreateStream", "Media-x"}, "CreateStream takes 2 field(s) after the key, not 1"},
        {{"send", "OpenStream", "Media-x", "65536x"}, "'65536x' is not a region size"},
        {{"send", "SetHVDClientInfo", "0", "1"}, "'0' is not a process id"},
        {{"send", "SetLogPath", ""}, "SetLogPath needs a text that is not empty"},
        {{"send", "RequestNotifyStream", "a\\b"}, "is not a stream name"},
        {{"send", "--any", "X", std::string(10240, 'y')}, "at most 10240 fit the INFO region"},
        {{"register", "--pid", "12", "--", "true"}, "excludes"},
        {{"watch", "--match", "x"}, "requires --until"},
        {{"watch", "--json", "--raw"}, "excludes"},
        {{"send", "RequestVCProcessId", "--json"}, "requires --expect"},
        {{"stats", "--count", "2"}, "requires --watch"},
    };
    for (const Case& c : cases) {
        const ToolResult result = side.tool(c.args);
        std::string line;
        // Arguments are cut to 20 characters because one of them is 10240 bytes long and would
        // bury the failure message.
        for (const std::string& arg : c.args) line += " " + arg.substr(0, 20);
        EXPECT_EQ(result.exitCode, 2) << line << "\n" << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << line << "\n" << result.err;
        // The reason goes to standard error alone, so a program that reads the tool's output never
        // takes a refusal for an answer.
        EXPECT_EQ(result.out, "") << line;
    }
    // A session name that named objects cannot live in.
    ChildProcess badSession(binDir() + "/veltro-client", {"status"}, {{"VELTRO_SESSION", "a/b"}}, side.file("bad.out"),
                            side.file("bad.err"));
    // status is a valid command without further arguments, so exit code 2 can only come from the
    // session name. Waiting for the exit comes first because the child writes the file that is
    // read next.
    EXPECT_EQ(badSession.waitExit(kLong), 2);
    EXPECT_TRUE(contains(readFile(side.file("bad.err")), "VELTRO_SESSION 'a/b' is not a session name"));
}

TEST(VeltroClient, EveryCommandExplainsItself) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    const ToolResult overview = side.tool({"--help"});
    EXPECT_EQ(overview.exitCode, 0);
    // These are the nine names that the "unknown command" message lists in the test above. A new
    // command has to be added in both places.
    for (const char* command : {"launch", "shutdown", "status", "send", "watch", "write", "read", "register", "stats"}) {
        EXPECT_TRUE(contains(overview.out, command)) << command;
        // Help wins over missing options: write and launch are refused without --stream and
        // --log-dir, yet with --help they end with 0.
        const ToolResult help = side.tool({command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << command;
        EXPECT_TRUE(contains(help.out, "Example")) << command << "\n" << help.out;
        EXPECT_TRUE(contains(help.out, "--client")) << command;
    }
}

// Without an agent each command that needs one says so, exit code 1, and
// waits for nothing.
TEST(VeltroClient, CommandsThatNeedAnAgentSaySoWhenNoneRuns) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    const std::vector<std::vector<std::string>> commands = {
        {"shutdown"},
        {"send", "RequestVCProcessId"},
        {"write", "--stream", "Media-x", "--in", nullDevice(), "--lines"},
        {"read", "--stream", "Media-x", "--out", side.file("out")},
        {"register"},
        {"register", "--pid", "1"},
        {"stats"},
    };
    for (const auto& args : commands) {
        const ToolResult result = side.tool(args, std::chrono::milliseconds(5000));
        EXPECT_EQ(result.exitCode, 1) << args.front() << "\n" << result.err;
        EXPECT_TRUE(contains(result.err, "no agent of client Parlox runs in session " + side.session()))
            << args.front() << "\n" << result.err;
    }
    const ToolResult status = side.tool({"status"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_TRUE(contains(status.out, "no agent of client Parlox runs")) << status.out;
#ifndef _WIN32
    // Where it looked: an agent of another runtime folder is not seen there.
    EXPECT_TRUE(contains(status.out, "(looked for in /")) << status.out;
    EXPECT_TRUE(contains(status.out, "-s" + side.session() + ": an agent started with another VELTRO_SESSION or "
                                     "XDG_RUNTIME_DIR is not seen)"))
        << status.out;
#endif
    // --client before the command is the command's.
    for (const std::vector<std::string>& before : {std::vector<std::string>{"--client", "Roomaly", "status"},
                                                   std::vector<std::string>{"--client=Roomaly", "status"}}) {
        const ToolResult asked = side.tool(before);
        EXPECT_EQ(asked.exitCode, 1) << before.front() << "\n" << asked.err;
        EXPECT_TRUE(contains(asked.out, "no agent of client Roomaly runs")) << before.front() << "\n" << asked.out;
    }
    const ToolResult statusJson = side.tool({"status", "--json"});
    EXPECT_EQ(statusJson.exitCode, 1);
    EXPECT_EQ(statusJson.out,
              "{\"client\":\"Parlox\",\"session\":\"" + side.session() + "\",\"running\":false}\n");
    // An input that cannot be a message is refused before anything else.
    const ToolResult empty = side.tool({"write", "--stream", "Media-x", "--in", nullDevice()});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_TRUE(contains(empty.err, "the input is empty")) << empty.err;
    const std::string huge = side.file("huge");
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, veltro::client::kMaxMessageSize + 1u);
    const ToolResult tooLong = side.tool({"write", "--stream", "Media-x", "--in", huge});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_TRUE(contains(tooLong.err, "the input is longer than the largest message")) << tooLong.err;
    const ToolResult missing = side.tool({"write", "--stream", "Media-x", "--in", side.file("none")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(contains(missing.err, "cannot open")) << missing.err;
    EXPECT_EQ(side.sessionObjects(), std::vector<std::string>{});
}

// launch starts nothing that it leaves behind: an agent that ends early or
// never signals its start is reported, and the latter is stopped.
TEST(VeltroClient, LaunchReportsAnAgentThatDoesNotStart) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    // The agent program is the real one, so the missing log folder is the only thing that can stop
    // this launch.
    const ToolResult noFolder =
        side.tool({"launch", "--log-dir", side.file("missing"), "--agent", binDir() + "/veltroruvevuri"});
    EXPECT_EQ(noFolder.exitCode, 1);
    EXPECT_TRUE(contains(noFolder.err, "does not exist")) << noFolder.err;

    // An output file that cannot be made: said with the system's reason, and
    // nothing is started.
    TempDir outputs;
    // The folder "missing" is never made inside outputs, so opening the file fails, while the log
    // folder itself exists and passes its own check.
    const std::string output = outputs.file("missing/agent.out");
    const ToolResult noOutput = side.tool(
        {"launch", "--log-dir", outputs.path(), "--output", output, "--agent", binDir() + "/veltroruvevuri"});
    EXPECT_EQ(noOutput.exitCode, 1);
    const std::string cannotOpen = "cannot open '" + output + "' for the agent's output: ";
    // This has to be an ASSERT: the substr below relies on find() having a match, and npos would
    // make its start meaningless.
    ASSERT_TRUE(contains(noOutput.err, cannotOpen)) << noOutput.err;
    // The system's wording differs between platforms, so the test only asks that something other
    // than blanks and line ends follows the prefix.
    const std::string reason = noOutput.err.substr(noOutput.err.find(cannotOpen) + cannotOpen.size());
    EXPECT_NE(reason.find_first_not_of(" \r\n"), std::string::npos) << noOutput.err;

    // A program that is not an agent: veltro-client itself, which refuses the
    // agent's command line.
    TempDir logs;
    const ToolResult ends =
        side.tool({"launch", "--log-dir", logs.path(), "--agent", binDir() + "/veltro-client"});
    EXPECT_EQ(ends.exitCode, 1);
    // Two exit codes are in play: launch itself ends with 1 and quotes the 2 with which the
    // started program ended.
    EXPECT_TRUE(contains(ends.err, "ended with exit code 2 before it signalled its start")) << ends.err;

    // One that runs on but never signals its start is stopped after the timeout.
    const ToolResult hangs = side.tool(
        {"launch", "--log-dir", logs.path(), "--agent", binDir() + "/e2e_stand_in", "--timeout", "300"});
    EXPECT_EQ(hangs.exitCode, 1);
    const std::string said = "the agent (process ";
    ASSERT_TRUE(contains(hangs.err, said + "") && contains(hangs.err, "did not signal its start within 300 ms"))
        << hangs.err;
    // The text from the process id onwards. stoul reads the leading digits and stops at the first
    // other character, so from "the agent (process 4711" followed by any non-digit it gets 4711.
    const std::string pid = hangs.err.substr(hangs.err.find(said) + said.size());
    // Checked once and without waiting, so the process must have ended by the time launch returns,
    // not some time later.
    EXPECT_TRUE(processEnded(static_cast<uint32_t>(std::stoul(pid)))) << "still running: " << pid;
    // Covers all four failed launches above, since they share this side's session.
    EXPECT_EQ(side.sessionObjects(), std::vector<std::string>{});
}

// write and read say first what the stream's name makes of it: its kind and
// what is kept, and that a name belongs to no kind; with no agent running
// they then end as usual.
TEST(VeltroClient, WriteAndReadSayTheStreamsKindAndDelivery) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    writeFile(side.file("in"), "x");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"write", "--stream", "Media-example-01"},
         "stream Media-example-01: kind Media, delivery newest (a message that no reader takes in time gives way "
         "to a newer one; --delivery all keeps every one)"},
        {{"write", "--stream", "Media-example-01", "--delivery", "all"},
         "stream Media-example-01: kind Media, delivery all (every message waits for its reader)"},
        {{"write", "--stream", "Generic-example-01"},
         "stream Generic-example-01: kind Generic, delivery all (every message waits for its reader)"},
        {{"write", "--stream", "Media-demo"},
         "stream Media-demo belongs to no kind: a kind (Basic, Generic, GenericUnReliable, LogCollection, Media, "
         "StringCipher) is looked for in the name without its last 10 characters, here ''; it is made all the "
         "same, and keeps every message"},
        {{"read", "--stream", "GenericUnReliable-example-01"},
         "stream GenericUnReliable-example-01: kind Generic, GenericUnReliable; its writer's side decides what is "
         "kept, by default for it: a message that no reader takes in time gives way to a newer one"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--" + std::string(args[0] == "write" ? "in" : "out"), side.file(args[0] + ".data")});
        if (args[0] == "write") args.back() = side.file("in");
        SCOPED_TRACE(args[2]);
        const ToolResult result = side.tool(args);
        EXPECT_EQ(result.exitCode, 1) << result.err;  // no agent runs
        EXPECT_TRUE(contains(result.err, "veltro-client " + args[0] + ": " + c.says)) << result.err;
        EXPECT_TRUE(contains(result.err, "no agent of client Parlox runs")) << result.err;
    }
}

// The agent's --check says what it would start with, with an exit code for
// each kind of problem, and starts nothing; launch refuses an agent whose
// check refuses its log or log settings, with what the check found, and with
// --require-channel a channel that does not come up is an exit code.
TEST(VeltroClient, CheckAndLaunchTellWhatWouldNotWork) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    side.configure({"listen", 0, secret()});
    const std::string agent = binDir() + "/veltroruvevuri";
    TempDir logs;
    const std::string openFolder = logs.file("open");
    std::filesystem::create_directory(openFolder);
    std::filesystem::permissions(openFolder, std::filesystem::perms::all);
    struct Case {
        const char* label;
        std::string fields;
        std::map<std::string, std::string> env;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"all well", logs.path() + "|Parlox|TCPSocket", {}, 0, "ok: the channel listens on 127.0.0.1:"},
        {"log level", logs.path() + "|Parlox|TCPSocket", {{"VELTRO_LOG_LEVEL", "0"}}, 1,
         "error: VELTRO_LOG_LEVEL=0 refused: not a whole number from 1 to 6"},
#ifndef _WIN32
        {"log folder open to others", openFolder + "|Parlox|TCPSocket", {}, 1,
         "error: Log file " + openFolder + "/VirtualChannel.log refused: its folder " + openFolder + " can be written"},
#endif
        {"protocol", logs.path() + "|Parlox|tcp", {}, 4, "error: protocol 'tcp' is none of TCPSocket, RDP, CITRIX, VMWARE, NONE"},
        {"client", logs.path() + "|parlox|NONE", {}, 0, "warning: client 'parlox' is none of"},
        {"command line", logs.path() + "|Parlox", {}, 2, "Wrong command line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolResult checked = side.run(agent, {"--check", c.fields}, kLong, c.env);
        EXPECT_EQ(checked.exitCode, c.code) << checked.out << checked.err;
        EXPECT_TRUE(contains(checked.out + checked.err, c.says)) << checked.out << checked.err;
        EXPECT_EQ(side.sessionObjects(), std::vector<std::string>{});
    }
    // SockBridge's own check of its configuration.
    ASSERT_TRUE(writePrivateFile(side.bridgeFolder() + "/SockBridge.conf", "mode = sideways\n"));
    const ToolResult badBridge = side.run(agent, {"--check", logs.path() + "|Parlox|TCPSocket"});
    EXPECT_EQ(badBridge.exitCode, 4);
    EXPECT_TRUE(contains(badBridge.err, "error: the channel would not start: ")) << badBridge.err;
    EXPECT_TRUE(contains(badBridge.err, "sideways")) << badBridge.err;
    side.configure({"listen", 0, secret()});

    const ToolResult refused = side.run(binDir() + "/veltro-client", {"launch", "--log-dir", logs.path(), "--agent", agent},
                                        kLong, {{"VELTRO_LOG_LEVEL", "0"}});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "error: VELTRO_LOG_LEVEL=0 refused")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "the agent was not started: its check")) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(side.sessionObjects(), std::vector<std::string>{});

    // No peer: the agent runs, and a script is told by the exit code.
    const ToolResult alone = side.tool({"launch", "--log-dir", logs.path(), "--agent", agent, "--require-channel", "300"});
    EXPECT_EQ(alone.exitCode, 3) << alone.err;
    EXPECT_TRUE(contains(alone.err, "is not connected to its peer after 300 ms: waiting for the peer agent")) << alone.err;
    EXPECT_TRUE(side.shutdown());
}

// Against a running agent without a peer.
TEST(VeltroClient, AnswersOfARunningAgent) {
    AgentSide side("tool", std::getenv("VELTRO_SESSION"));
    side.configure({"listen", 0, secret()});
    ASSERT_TRUE(side.launch());
    const std::string pid = std::to_string(side.agentPid());

    TempDir logs;
    const ToolResult again = side.tool({"launch", "--log-dir", logs.path()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(contains(again.err, "an agent of client Parlox already runs in session " + side.session() +
                                        " (process " + pid + ")"))
        << again.err;

    // The address it listens on: where this user's peer is to connect.
    ASSERT_TRUE(side.waitListening());
    const std::string listening = "127.0.0.1:" + std::to_string(side.listeningPort());
    const ToolResult status = side.tool({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(contains(status.out, "process " + pid + ", listening on " + listening + ", not connected to a peer agent"))
        << status.out;
    EXPECT_EQ(side.tool({"status", "--wait-connected", "300"}).exitCode, 1);
    const ToolResult statusJson = side.tool({"status", "--json", "--wait-connected", "300"});
    EXPECT_EQ(statusJson.exitCode, 1);
    EXPECT_EQ(statusJson.out, "{\"client\":\"Parlox\",\"session\":\"" + side.session() +
                                  "\",\"running\":true,\"pid\":" + pid +
                                  ",\"connected\":false,\"channel_library\":\"loaded\",\"channel_library_version\":\"1.0.0.326\","
                                  "\"channel_listen\":\"" + listening +
                                  "\"}\n");

    const ToolResult asked = side.tool({"send", "RequestVCProcessId", "--expect", "VCProcessId", "--timeout", "20000"});
    EXPECT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_EQ(asked.out, "VCProcessId " + pid + "\n");
    const ToolResult askedJson =
        side.tool({"send", "RequestVCProcessId", "--expect", "VCProcessId", "--json", "--timeout", "20000"});
    EXPECT_EQ(askedJson.exitCode, 0) << askedJson.err;
    EXPECT_EQ(askedJson.out, "{\"key\":\"VCProcessId\",\"fields\":[\"" + pid + "\"]}\n");

    // A watcher sees what another client's request brings about.
    // A watcher sees what another client's request brings about; with
    // --json, one object a line.
    auto watcher = side.startTool({"watch", "--until", "VCProcessId", "--label", "w", "--timeout", "30000"},
                                  side.file("watch.out"), side.file("watch.err"));
    auto jsonWatcher = side.startTool({"watch", "--until", "VCProcessId", "--label", "w\"", "--json", "--timeout",
                                       "30000"},
                                      side.file("watch.json"), side.file("watch-json.err"));
    EXPECT_TRUE(waitUntil(
        [&] {
            EXPECT_EQ(side.tool({"send", "RequestVCProcessId"}).exitCode, 0);
            return watcher->waitExit(std::chrono::milliseconds(1000)).has_value() &&
                   jsonWatcher->waitExit(std::chrono::milliseconds(1000)).has_value();
        },
        kLong));
    EXPECT_EQ(watcher->waitExit(), 0) << readFile(side.file("watch.err"));
    EXPECT_TRUE(contains(readText(side.file("watch.out")), "[w] VCProcessId " + pid + "\n"))
        << readText(side.file("watch.out"));
    EXPECT_EQ(jsonWatcher->waitExit(), 0) << readFile(side.file("watch-json.err"));
    EXPECT_TRUE(contains(readText(side.file("watch.json")),
                         "{\"label\":\"w\\\"\",\"key\":\"VCProcessId\",\"fields\":[\"" + pid + "\"]}\n"))
        << readText(side.file("watch.json"));

    // Its counters, as a table, as JSON, and live: two snapshots, each newer.
    const ToolResult table = side.tool({"stats"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    for (const char* part : {"agent of client Parlox (version ", "): down (waiting for the peer agent)\n",
                             "channel: out 0 B in 0 frames",
                             "0 connections (0 reconnects)", "Parlox_Info_VC2STREAM            WRITE started"}) {
        EXPECT_TRUE(contains(table.out, part)) << part << " in\n" << table.out;
    }
    const ToolResult json = side.tool({"stats", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"layout\":1,\"generation\":", 0), 0u) << json.out;
    for (const char* part : {"\"agent\":{\"version\":\"", "\"state\":\"down\",\"connects\":0,",
                             "\"channel\":{\"available\":0,", "\"streams\":[{\"name\":\"Parlox_Info_VC2STREAM\","}) {
        EXPECT_TRUE(contains(json.out, part)) << part << " in\n" << json.out;
    }
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
    const ToolResult live = side.tool({"stats", "--watch", "--count", "2", "--json"}, kLong);
    EXPECT_EQ(live.exitCode, 0) << live.err;
    std::vector<uint64_t> generations;
    for (std::size_t at = 0; (at = live.out.find("\"generation\":", at)) != std::string::npos; ++at) {
        generations.push_back(std::stoull(live.out.substr(at + 13)));
    }
    ASSERT_EQ(generations.size(), 2u) << live.out;
    EXPECT_LT(generations[0], generations[1]);

    // No peer: a stream never comes up.
    const ToolResult write = side.tool({"write", "--stream", "Media-lonely-0001", "--in", nullDevice(), "--lines",
                                        "--timeout", "500"});
    EXPECT_EQ(write.exitCode, 1);
    EXPECT_TRUE(contains(write.err, "stream Media-lonely-0001 did not come up within 500 ms")) << write.err;

    // A hung agent runs, but answers nothing: said so, not taken for one
    // without a peer.
    if (holdProcess(side.agentPid(), true)) {
        const ToolResult hung = side.tool({"status"});
        holdProcess(side.agentPid(), false);
        EXPECT_EQ(hung.exitCode, 0) << hung.err;
        EXPECT_TRUE(contains(hung.out, "process " + pid + ", not connected to a peer agent: the agent does not answer"))
            << hung.out;
    }

    const ToolResult gone = side.tool({"register", "--pid", "4000000000"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_TRUE(contains(gone.err, "process 4000000000 does not run")) << gone.err;

    const ToolResult down = side.tool({"shutdown"});
    EXPECT_EQ(down.exitCode, 0) << down.err;
    EXPECT_EQ(down.out, "agent of client Parlox (process " + pid + ") ended\n");
    EXPECT_FALSE(side.agentRunning());
    EXPECT_EQ(side.sessionObjects(), std::vector<std::string>{});
    EXPECT_EQ(side.agentOutput(), "");
}

// An agent whose channel cannot come up says why where its user looks: launch
// warns, status and stats (text and JSON) give the channel library's state and
// the reason, without the log.
TEST(VeltroClient, AnAgentWithoutAChannelSaysWhy) {
    struct Case {
        const char* label;
        std::function<void(AgentSide& side)> prepare;
        const char* library;  // the channel library's state
        std::string reason;   // a part of the reason; "{folder}" is the side's SockBridge folder
    };
    // Keeps a port of loopback in use.
    AgentSide holder("holder", std::string(std::getenv("VELTRO_SESSION")) + "h");
    holder.configure({"listen", 0, secret()});
    ASSERT_TRUE(holder.launch());
    ASSERT_TRUE(holder.waitListening());
    const std::string usedPort = std::to_string(holder.listeningPort());
    const auto listenOnTheUsedPort = [&](AgentSide& side) {
        side.configure({"listen", 0, secret()});
        ASSERT_TRUE(writePrivateFile(side.bridgeFolder() + "/SockBridge.conf",
                                     "mode = listen\naddress = 127.0.0.1\nport = " + usedPort +
                                         "\nsecret = SockBridge.secret\n"));
    };

    const Case cases[] = {
        {"library missing", [](AgentSide& side) { std::filesystem::remove_all(side.bridgeFolder()); }, "failed",
         "no channel: library not loaded: "},
        {"configuration line refused",
         [](AgentSide& side) {
             side.configure({"listen", 0, secret()});
             ASSERT_TRUE(writePrivateFile(side.bridgeFolder() + "/SockBridge.conf", "mode = sideways\n"));
         },
         "failed", "{folder}/SockBridge.conf line 1"},
        {"secret open to others",
         [](AgentSide& side) {
             side.configure({"listen", 0, secret()});
             std::filesystem::permissions(side.bridgeFolder() + "/SockBridge.secret",
                                          std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                          std::filesystem::perm_options::add);
         },
         "failed", "SockBridge.secret"},
        {"address in use", listenOnTheUsedPort, "loaded", "cannot listen on 127.0.0.1:" + usedPort + ": "},
        // The reason says what to change, as on a server many users share.
        {"address in use, what to change", listenOnTheUsedPort, "loaded",
         "listens there: give this one another port in its SockBridge.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AgentSide side("tool", std::getenv("VELTRO_SESSION"));
        c.prepare(side);
#ifdef _WIN32
        // Windows keeps no POSIX file modes: access lists guard the secret.
        if (std::string(c.label) == "secret open to others") continue;
#endif
        std::string reason = c.reason;
        if (auto at = reason.find("{folder}"); at != std::string::npos) reason.replace(at, 8, side.bridgeFolder());

        ASSERT_TRUE(side.launch());
        EXPECT_TRUE(contains(side.launchResult().err, "warning: the agent runs, but ")) << side.launchResult().err;
        EXPECT_TRUE(contains(side.launchResult().err, reason)) << side.launchResult().err;

        const ToolResult status = side.tool({"status"});
        EXPECT_EQ(status.exitCode, 0) << status.err;
        EXPECT_TRUE(contains(status.out, "not connected to a peer agent: ")) << status.out;
        EXPECT_TRUE(contains(status.out, reason)) << status.out;
        const ToolResult statusJson = side.tool({"status", "--json"});
        EXPECT_TRUE(contains(statusJson.out, std::string("\"channel_library\":\"") + c.library + "\"")) << statusJson.out;
        EXPECT_TRUE(contains(statusJson.out, "\"channel_problem\":\"")) << statusJson.out;

        const ToolResult stats = side.tool({"stats"});
        EXPECT_TRUE(contains(stats.out, reason)) << stats.out;
        const ToolResult statsJson = side.tool({"stats", "--json"});
        EXPECT_TRUE(contains(statsJson.out, std::string("\"channel_library\":\"") + c.library + "\"")) << statsJson.out;
        EXPECT_TRUE(contains(statsJson.out, "\"channel_problem\":")) << statsJson.out;
        EXPECT_TRUE(side.shutdown());
    }
}
