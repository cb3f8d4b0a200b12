// End to end, with real processes: a host agent and a peer agent, each in a
// session of its own, joined by SockBridge over loopback, with clients on
// both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "E2eSystem.h"
#include "TwoAgents.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"

using namespace veltro::test;
using namespace veltro::test::e2e;
using veltro::os::ScopedThreadSession;


// Host to peer: the host's client writes through the client library, the
// peer's client is `veltro-client read`. Peer to host: `veltro-client write`
// from files, the host's client reads through the library. Messages of every
// size around the region's (4096 bytes) and far beyond it.
TEST_F(EndToEnd, PayloadsTravelBothWaysWholeAndInOrder) {
    constexpr uint32_t kRegion = 4096;
    const std::string up = "Media-host-to-peer-0001";
    const std::string down = "Generic-peer-to-host-01";
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startConnected(hostInfo));

        // Host to peer.
        std::vector<std::string> sent;
        uint32_t seed = 1;
        for (std::size_t size : {1u, 2u, 100u, 4095u, 4096u, 4097u, 10000u, 65536u, 1u << 20, 3u, 5000u}) {
            sent.push_back(randomBytes(size, seed++));
        }
        ASSERT_NO_FATAL_FAILURE(hostToPeerArrivesWhole(peer, hostInfo, up, kRegion, sent));

        // Peer to host.
        Inbox atHost;
        veltro::client::StreamReader hostReader(down, kRegion, [&](const std::string& m) { atHost.add(m); });
        ASSERT_TRUE(hostReader.valid());
        ASSERT_TRUE(hostInfo.info().createStream(down, kRegion));
        ASSERT_TRUE(hostInfo.waitFor({"StreamUp", down + " READ"})) << describe(hostInfo.all());
        const std::string slices = randomBytes(50000, 100);
        const std::string whole = randomBytes(300000, 101);
        writeFile(peer.file("slices.bin"), slices);
        writeFile(peer.file("whole.bin"), whole);
        ToolResult first = peer.tool({"write", "--stream", down, "--size", std::to_string(kRegion), "--in",
                                      peer.file("slices.bin"), "--message-size", "1000"});
        ASSERT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(first.out.rfind("sent 50 messages, 50000 bytes (48.8 KiB), to stream " + down, 0), 0u) << first.out;
        ToolResult second =
            peer.tool({"write", "--stream", down, "--size", std::to_string(kRegion), "--in", peer.file("whole.bin")});
        ASSERT_EQ(second.exitCode, 0) << second.err;

        std::vector<std::string> expected;
        for (std::size_t at = 0; at < slices.size(); at += 1000) expected.push_back(slices.substr(at, 1000));
        expected.push_back(whole);
        ASSERT_TRUE(atHost.waitCount(expected.size())) << atHost.size();
        const std::vector<std::string> received = atHost.all();
        ASSERT_EQ(received.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(sameBytes(received[i], expected[i])) << "message " << i;
    }
    endBoth();
}

// The TCP connection between the two agents is cut while the host's client
// writes, and comes back: both sides tell their clients, the streams are
// announced again, and from then on every message arrives, whole and in
// order, both ways.
TEST_F(EndToEnd, ConnectionCutMidTransferIsRestoredAndTheStreamsCarryDataAgain) {
    constexpr uint32_t kRegion = 1024;
    const std::string name = "Media-cut-host-to-peer-1";
    const std::string back = "Generic-cut-peer-to-host";
    const auto message = [](uint64_t seq) {
        char head[32];
        std::snprintf(head, sizeof(head), "seq:%08llu:", static_cast<unsigned long long>(seq));
        std::string text = head;
        for (std::size_t i = 0; i < 3000; ++i) text += static_cast<char>('a' + (seq + i) % 26);
        return text;
    };
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startHost(secret));
        TcpRelay relay(host.listeningPort());
        ASSERT_NE(relay.port(), 0);
        ASSERT_NO_FATAL_FAILURE(startPeer(relay.port(), secret));
        std::unique_ptr<NotificationLog> peerInfo;
        {
            ScopedThreadSession inPeer(peer.session());
            peerInfo = std::make_unique<NotificationLog>();
        }
        ASSERT_TRUE(hostInfo.waitFor({"ChannelUp"})) << describe(hostInfo.all()) << host.log();

        const std::string received = peer.file("cut.txt");
        auto reader = peer.startTool({"read", "--stream", name, "--size", std::to_string(kRegion), "--out", received,
                                      "--lines", "--ready-file", peer.file("cut.ready")},
                                     peer.file("read.out"), peer.file("read.err"));
        ASSERT_TRUE(waitUntil([&] { return !readFile(peer.file("cut.ready")).empty(); }, kLong))
            << readFile(peer.file("read.err"));
        ASSERT_TRUE(hostInfo.info().openStream(name, kRegion));
        ASSERT_TRUE(hostInfo.waitFor({"StreamUp", name + " WRITE"})) << describe(hostInfo.all());
        // And a stream the other way, which the host's client reads.
        Inbox atHost;
        veltro::client::StreamReader hostReader(back, kRegion, [&](const std::string& m) { atHost.add(m); });
        ASSERT_TRUE(hostInfo.info().createStream(back, kRegion));
        ASSERT_TRUE(hostInfo.waitFor({"StreamUp", back + " READ"})) << describe(hostInfo.all());

        // The host's client writes on, one message every 2 ms, through the cut.
        veltro::client::StreamWriter writer(name, kRegion);
        ASSERT_TRUE(writer.valid());
        std::atomic<uint64_t> nextSeq{0};
        std::atomic<uint64_t> refused{0};
        // Stopped and joined however the scope ends, a failed assertion too.
        std::jthread producer([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (!writer.write(message(nextSeq.load()))) ++refused;
                ++nextSeq;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // The reader writes the messages in order, one per line: the last
        // complete line tells how far it got.
        const auto hasSeq = [&](uint64_t seq) {
            std::ifstream in(received, std::ios::binary | std::ios::ate);
            const std::streamoff size = in.tellg();
            if (size <= 0) return false;
            const std::streamoff from = std::max<std::streamoff>(0, size - 8192);
            std::string tail(static_cast<std::size_t>(size - from), '\0');
            in.seekg(from);
            in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
            const auto end = tail.rfind('\n');
            const auto start = end == std::string::npos ? std::string::npos : tail.rfind("seq:", end);
            return start != std::string::npos && std::stoull(tail.substr(start + 4, 8)) >= seq;
        };
        EXPECT_TRUE(waitUntil([&] { return nextSeq.load() > 100 && hasSeq(100); }, kLong));

        const std::size_t hostMark = hostInfo.size();
        const std::size_t peerMark = peerInfo->size();
        relay.cut();
        EXPECT_TRUE(hostInfo.waitFor({"ChannelDown"}, hostMark)) << describe(hostInfo.all());
        EXPECT_TRUE(peerInfo->waitFor({"ChannelDown"}, peerMark)) << describe(peerInfo->all());
        const std::size_t hostLogMark = host.logCount("Tell the Agent on the other side to reconnect to this stream: " + name);
        relay.restore();
        EXPECT_TRUE(hostInfo.waitFor({"ChannelUp"}, hostMark)) << describe(hostInfo.all());
        EXPECT_TRUE(hostInfo.waitFor({"StreamUp", name + " WRITE"}, hostMark)) << describe(hostInfo.all());
        EXPECT_TRUE(peerInfo->waitFor({"StreamUp", name + " READ"}, peerMark)) << describe(peerInfo->all());
        EXPECT_TRUE(hostInfo.waitFor({"StreamUp", back + " READ"}, hostMark)) << describe(hostInfo.all());
        EXPECT_TRUE(peerInfo->waitFor({"StreamUp", back + " WRITE"}, peerMark)) << describe(peerInfo->all());
        EXPECT_TRUE(host.waitForLog("Tell the Agent on the other side to reconnect to this stream: " + name,
                                    hostLogMark + 1));
        EXPECT_GE(relay.connectionsRelayed(), 2u);

        // Everything written from here on arrives, both ways.
        const uint64_t firstAfter = nextSeq.load();
        writeFile(peer.file("back.txt"), "one\ntwo\nthree\n");
        const ToolResult backWrite = peer.tool({"write", "--stream", back, "--size", std::to_string(kRegion), "--in",
                                                peer.file("back.txt"), "--lines"});
        EXPECT_EQ(backWrite.exitCode, 0) << backWrite.err;
        EXPECT_TRUE(atHost.waitCount(3));
        EXPECT_EQ(atHost.all(), (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_TRUE(waitUntil([&] { return hasSeq(firstAfter + 100); }, kLong)) << readFile(peer.file("read.err"));
        producer.request_stop();
        producer.join();
        const uint64_t last = nextSeq.load() - 1;
        EXPECT_TRUE(waitUntil([&] { return hasSeq(last); }, kLong));
        // The reader ends cleanly when asked to, where a test can ask it (else
        // it is ended with the test's scope; it wrote each message as it came).
        if (canAskToStop()) {
            askToStop(*reader);
            EXPECT_EQ(reader->waitExit(kLong), 0) << readFile(peer.file("read.err"));
        }
        EXPECT_EQ(refused.load(), 0u);

        std::istringstream lines(readFile(received));
        std::string line;
        std::vector<uint64_t> seqs;
        while (std::getline(lines, line)) {
            const uint64_t seq = std::stoull(line.substr(4, 8));
            ASSERT_EQ(line, message(seq)) << "line " << seqs.size();
            ASSERT_TRUE(seqs.empty() || seq > seqs.back()) << seq << " after " << seqs.back();
            seqs.push_back(seq);
        }
        std::size_t afterRestore = 0;
        for (uint64_t seq : seqs) afterRestore += seq >= firstAfter ? 1 : 0;
        EXPECT_EQ(afterRestore, last - firstAfter + 1) << "messages lost after the connection came back";
    }
    endBoth();
}

// The peer agent killed in the middle of a transfer: the host reports
// ChannelDown and keeps its stream; a new peer agent connects, the stream is
// announced to it again, and what the host's client writes from then on
// arrives.
TEST_F(EndToEnd, PeerAgentKilledMidTransferIsReplacedAndTheStreamCarriesDataAgain) {
    constexpr uint32_t kRegion = 1024;
    const std::string name = "Media-kill-host-to-peer-1";
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startConnected(hostInfo));
        const auto startReader = [&](const std::string& tag) { return startPeerReader(name, kRegion, tag); };
        auto firstReader = startReader("first");
        ASSERT_TRUE(hostInfo.info().openStream(name, kRegion));
        ASSERT_TRUE(hostInfo.waitFor({"StreamUp", name + " WRITE"})) << describe(hostInfo.all());

        veltro::client::StreamWriter writer(name, kRegion);
        ASSERT_TRUE(writer.valid());
        std::atomic<uint64_t> nextSeq{0};
        // Stopped and joined however the scope ends, a failed assertion too.
        std::jthread producer([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                writer.write("seq:" + std::to_string(nextSeq.load()));
                ++nextSeq;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto received = [&](const std::string& tag) { return readText(peer.file(tag + ".txt")); };
        EXPECT_TRUE(waitUntil([&] { return received("first").find("seq:100\n") != std::string::npos; }, kLong));

        const std::size_t hostMark = hostInfo.size();
        veltro::os::endProcess(peer.agentPid());
        firstReader->terminate();
        EXPECT_TRUE(hostInfo.waitFor({"ChannelDown"}, hostMark)) << describe(hostInfo.all());
        EXPECT_TRUE(host.agentRunning());

        ASSERT_TRUE(peer.launch());
        auto secondReader = startReader("second");
        EXPECT_TRUE(hostInfo.waitFor({"ChannelUp"}, hostMark)) << describe(hostInfo.all()) << host.log();
        EXPECT_TRUE(hostInfo.waitFor({"StreamUp", name + " WRITE"}, hostMark)) << describe(hostInfo.all());
        const uint64_t after = nextSeq.load() + 50;
        EXPECT_TRUE(waitUntil(
            [&] { return received("second").find("seq:" + std::to_string(after) + "\n") != std::string::npos; },
            kLong))
            << readFile(peer.file("second.err")) << peer.log();
        producer.request_stop();
        producer.join();
        // Ended cleanly where a test can ask it to stop, so that it takes the
        // first reader's leftovers with it.
        if (canAskToStop()) {
            askToStop(*secondReader);
            EXPECT_EQ(secondReader->waitExit(kLong), 0) << readFile(peer.file("second.err"));
        } else {
            secondReader->terminate();
        }
    }
    endBoth();
}

// When an agent ends mid-transfer, the clients on both sides are told: the
// far reader ends with the channel's going down, after what had arrived, and
// the near writer learns that its agent ended.
TEST_F(EndToEnd, TheEndOfAnAgentIsToldToTheReaderAndTheWriter) {
    constexpr uint32_t kRegion = 1024;
    const std::string name = "Media-end-host-to-peer-1";
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startConnected(hostInfo));
        auto reader = startPeerReader(name, kRegion, "read");
        std::unique_ptr<veltro::client::StreamWriter> writer;
        ASSERT_TRUE(veltro::client::openWriter(hostInfo.info(), name, kRegion, kLong, writer));
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer->write("seq:" + std::to_string(i)));
        EXPECT_TRUE(waitUntil([&] { return readText(peer.file("read.txt")).find("seq:19\n") != std::string::npos; },
                              kLong));

        veltro::os::endProcess(host.agentPid());
        const auto exitCode = reader->waitExit(kLong);
        ASSERT_TRUE(exitCode.has_value()) << "the reader did not end";
        EXPECT_NE(*exitCode, 0);
        EXPECT_NE(readFile(peer.file("read.err")).find("went down"), std::string::npos) << readFile(peer.file("read.err"));
        const auto written = writer->write(std::string("after the end"));
        EXPECT_EQ(written.code(), VELTRO_E_AGENT_ENDED) << written.message();
        EXPECT_EQ(hostInfo.info().health().code(), VELTRO_E_AGENT_ENDED);
    }
    EXPECT_TRUE(peer.shutdown());
}

// A peer whose secret differs never completes the handshake: neither agent
// gets a single channel message, neither client is told of a connection, and
// nothing the host's client writes reaches the peer. The same peer with the
// right secret connects.
TEST_F(EndToEnd, PeerWithTheWrongSecretNeverGetsAMessage) {
    const std::string name = "Media-wrong-secret-0001";
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startHost(secret));
        std::string wrong = secret;
        wrong[7] = static_cast<char>(wrong[7] ^ 0x5a);
        ASSERT_NO_FATAL_FAILURE(startPeer(host.listeningPort(), wrong));
        Inbox atPeer;
        std::unique_ptr<NotificationLog> peerInfo;
        std::unique_ptr<veltro::client::StreamReader> peerReader;
        {
            ScopedThreadSession inPeer(peer.session());
            peerInfo = std::make_unique<NotificationLog>();
            peerReader = std::make_unique<veltro::client::StreamReader>(
                name, 1024, [&](const std::string& m) { atPeer.add(m); });
            ASSERT_TRUE(peerInfo->info().createStream(name, 1024));
        }
        ASSERT_TRUE(hostInfo.info().openStream(name, 1024));
        // The message waits in the region: the host's agent starts reading
        // the stream only once a peer has confirmed it.
        veltro::client::StreamWriter writer(name, 1024);
        EXPECT_TRUE(writer.write(std::string("for the peer's eyes only")));

        // The peer keeps trying; each attempt fails on both sides.
        EXPECT_TRUE(host.waitForLog("failed: ", 3)) << host.log();
        EXPECT_TRUE(peer.waitForLog("failed: ", 3)) << peer.log();
        for (const AgentSide* side : {&host, &peer}) {
            EXPECT_EQ(side->logCount("(authenticated"), 0u) << side->name();
            EXPECT_EQ(side->logCount("Received CTL_"), 0u) << side->name();
            EXPECT_EQ(side->logCount("Virtual Channel Agents are connected"), 0u) << side->name();
        }
        EXPECT_EQ(atPeer.size(), 0u);
        for (const NotificationLog* info : {&hostInfo, peerInfo.get()}) {
            for (const Fields& fields : info->all()) {
                EXPECT_NE(fields.front(), "ChannelUp");
                EXPECT_NE(fields.front(), "StreamUp");
            }
        }

        // The same peer with the right secret.
        const std::size_t mark = hostInfo.size();
        peerReader.reset();
        peerInfo.reset();
        ASSERT_TRUE(peer.shutdown());
        ASSERT_NO_FATAL_FAILURE(startPeer(host.listeningPort(), secret));
        EXPECT_TRUE(hostInfo.waitFor({"ChannelUp"}, mark)) << describe(hostInfo.all());
        EXPECT_TRUE(hostInfo.waitFor({"StreamUp", name + " WRITE"}, mark)) << describe(hostInfo.all());
    }
    endBoth();
}

// The agent ends when the last client process that registered with it has
// exited, and not before.
struct RegistryCase {
    const char* name;
    // Each client: the arguments of `veltro-client register`, the client
    // type it registers, and whether it runs a command that ends when its
    // quit file appears (otherwise it is itself the client and is asked to
    // stop, as SIGTERM does).
    struct Client {
        std::vector<std::string> args;
        uint32_t type;
        bool command;
    };
    std::vector<Client> clients;
};

void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.name; }

class LastClient : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(LastClient, AgentEndsWhenItsLastRegisteredClientExits) {
    const RegistryCase& c = GetParam();
    for (const RegistryCase::Client& client : c.clients) {
        if (!client.command && !canAskToStop()) {
            GTEST_SKIP() << "a client that registers itself ends here only when asked to stop (SIGTERM, Ctrl-C), "
                            "and this system cannot ask a process without a console";
        }
    }
    AgentSide host{"host", std::getenv("VELTRO_SESSION")};
    host.configure({"listen", 0, freshSecret()});
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(host.waitListening());

    struct Running {
        std::unique_ptr<ChildProcess> process;
        std::string quitFile;
        uint32_t type;
    };
    std::vector<Running> running;
    for (std::size_t i = 0; i < c.clients.size(); ++i) {
        const RegistryCase::Client& client = c.clients[i];
        const std::string quit = host.file("quit" + std::to_string(i));
        std::vector<std::string> args = {"register", "--client", kClient};
        args.insert(args.end(), client.args.begin(), client.args.end());
        if (client.command) {
            args.insert(args.end(), {"--", binDir() + "/e2e_stand_in", "wait-for", quit});
        }
        const std::string out = host.file("register" + std::to_string(i));
        running.push_back({host.startTool(args, out + ".out", out + ".err"), quit, client.type});
        ASSERT_TRUE(host.waitForLog("Add hvd client info, client type: " + std::to_string(client.type) + ", pid: "))
            << readFile(out + ".err") << host.log();
    }

    for (std::size_t i = 0; i < running.size(); ++i) {
        EXPECT_TRUE(host.agentRunning());
        if (c.clients[i].command) {
            std::ofstream(running[i].quitFile) << "quit\n";
        } else {
            askToStop(*running[i].process);
        }
        EXPECT_EQ(running[i].process->waitExit(kLong), 0);
        if (i + 1 < running.size()) {
            EXPECT_TRUE(host.waitForLog("Remove hvd client info, client type: " + std::to_string(running[i].type)));
        }
    }
    EXPECT_TRUE(waitUntil([&] { return !host.agentRunning(); }, kLong)) << host.log();
    EXPECT_TRUE(host.waitForLog("All hvd clients have exited, ruvevuri will terminate now"));
    EXPECT_TRUE(host.waitForLog("runAgent exiting"));
    EXPECT_EQ(host.logCount("ruvevuri received termination event"), 0u);
    EXPECT_EQ(host.sessionObjects(), std::vector<std::string>{});
    EXPECT_EQ(host.agentOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Clients, LastClient,
    ::testing::Values(RegistryCase{"ItselfEndedBySigterm", {{{}, 1, false}}},
                      RegistryCase{"ACommandItStarts", {{{}, 1, true}}},
                      RegistryCase{"TwoClientsOfTwoTypes", {{{"--type", "1"}, 1, false}, {{"--type", "2"}, 2, true}}}),
    [](const ::testing::TestParamInfo<RegistryCase>& param) { return std::string(param.param.name); });
