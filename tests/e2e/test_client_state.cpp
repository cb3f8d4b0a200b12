// What the clients of an agent are told when its channel goes down or the
// agent ends, with real processes: clients that attach only once the channel
// is up, so that none of them ever heard its "ChannelUp", for every way it
// can end. The faults tried: with the clients' state taken from the
// notifications they heard alone, and with an agent that does not tell its
// channel's going down, the reader went on for its idle time, the writer
// went on writing and the writes during the outage were taken (the far agent
// killed, the connection cut); without the watch on the agent's process the
// clients of a killed agent went on (the agent killed).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "E2eSupport.h"
#include "E2eSystem.h"
#include "TwoAgents.h"
#include "veltro/client.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"

using namespace veltro::test;
using namespace veltro::test::e2e;
using veltro::os::ScopedThreadSession;

namespace {

enum class Fault { FarAgentKilled, ConnectionCut, AgentShutDown, AgentKilled };

void PrintTo(Fault fault, std::ostream* out) { *out << static_cast<int>(fault); }

std::string faultName(const ::testing::TestParamInfo<Fault>& info) {
    switch (info.param) {
    case Fault::FarAgentKilled: return "FarAgentKilled";
    case Fault::ConnectionCut: return "ConnectionCut";
    case Fault::AgentShutDown: return "AgentShutDown";
    case Fault::AgentKilled: break;
    }
    return "AgentKilled";
}

// Long enough for a sanitizer build, far below the reader's idle time: a
// client that was not told goes on past it.
constexpr std::chrono::milliseconds kToldWithin{10000};

class LateClients : public EndToEnd, public ::testing::WithParamInterface<Fault> {};

}  // namespace

// On the host's side, after the channel is up: `veltro-client read` of a
// stream that the peer fills with 64 KiB messages, `veltro-client write` of
// an endless input to the peer, and a writer and an INFO channel of the
// client library (C++ and C). Then the fault: the far agent killed and the
// connection cut leave the host agent running with its channel down; the
// host agent shut down or killed ends it. A second `veltro-client write`
// waits for an input that never comes. Every client is told: the tools
// end non-zero, saying why, and the library's writes fail with the reason
// (for the channel down, VELTRO_E_CHANNEL_DOWN, writing nothing). After a
// cut, the connection restored, the same writer's agent says the channel is
// up again.
TEST_P(LateClients, AreToldWhenTheChannelGoesDownOrTheAgentEnds) {
    const Fault fault = GetParam();
#ifdef _WIN32
    // Under wine the connection of a killed process is at times never closed
    // (nor probed by keep-alive), so the host agent may never learn of it.
    if (fault == Fault::FarAgentKilled) GTEST_SKIP() << "wine may keep a killed peer's connection open";
#endif
    const bool agentEnds = fault == Fault::AgentShutDown || fault == Fault::AgentKilled;
    const veltro_error expected = agentEnds ? VELTRO_E_AGENT_ENDED : VELTRO_E_CHANNEL_DOWN;
    constexpr uint32_t kRegion = 65536;
    const std::string toHost = "Generic-late-to-host-01";
    const std::string fromHost = "Generic-late-from-host1";
    const std::string library = "Generic-late-library-01";
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startHost(secret));
        TcpRelay relay(host.listeningPort());
        ASSERT_NE(relay.port(), 0);
        ASSERT_NO_FATAL_FAILURE(startPeer(relay.port(), secret));
        ASSERT_TRUE(hostInfo.waitFor({"ChannelUp"})) << describe(hostInfo.all()) << host.log();

        // From here on every client attaches to a channel that is up.
        auto hostReader = host.startTool({"read", "--stream", toHost, "--size", std::to_string(kRegion), "--out",
                                          nullDevice(), "--idle", "60000", "--ready-file", host.file("read.ready")},
                                         host.file("read.out"), host.file("read.err"));
        auto peerReader = peer.startTool({"read", "--stream", fromHost, "--size", std::to_string(kRegion), "--out",
                                          nullDevice(), "--ready-file", peer.file("read.ready")},
                                         peer.file("read.out"), peer.file("read.err"));
        for (const AgentSide* side : {&host, &peer}) {
            ASSERT_TRUE(waitUntil([&] { return !readFile(side->file("read.ready")).empty(); }, kLong))
                << readFile(side->file("read.err"));
        }
        std::unique_ptr<NotificationLog> peerInfo;
        std::unique_ptr<veltro::client::StreamWriter> feeder;
        {
            ScopedThreadSession inPeer(peer.session());
            peerInfo = std::make_unique<NotificationLog>();
            ASSERT_TRUE(veltro::client::openWriter(peerInfo->info(), toHost, kRegion, kLong, feeder));
        }
        std::atomic<bool> feeding{true};
        std::thread feeding_thread([&] {
            const std::string message(65536, 'f');
            while (feeding.load()) {
                const auto written = feeder->write(message);
                if (!written && written.code() != VELTRO_E_NO_ROOM && written.code() != VELTRO_E_NOT_TAKEN) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        struct StopFeeding {
            std::atomic<bool>& feeding;
            std::thread& thread;
            ~StopFeeding() {
                feeding.store(false);
                thread.join();
            }
        } stopFeeding{feeding, feeding_thread};
        std::unique_ptr<ChildProcess> hostWriter;
        if (endlessInput() != nullptr) {
            hostWriter = host.startTool({"write", "--stream", fromHost, "--size", std::to_string(kRegion), "--in",
                                         endlessInput(), "--message-size", "65536"},
                                        host.file("write.out"), host.file("write.err"));
        }
        // A writer whose input stays quiet: it waits for input, not in a
        // write, when the fault comes (POSIX: a FIFO nobody writes to).
        const auto quiet = HeldPipe::quietInput(host.file("quiet.in"));
        std::unique_ptr<ChildProcess> idleWriter;
        if (quiet) {
            idleWriter = host.startTool({"write", "--stream", "Generic-late-idle-wr-01", "--size", "4096", "--in",
                                         host.file("quiet.in"), "--lines"},
                                        host.file("idle.out"), host.file("idle.err"));
            EXPECT_TRUE(waitUntil([&] { return host.figure("Generic-late-idle-wr-01", "state") == "\"started\""; }, kLong))
                << readFile(host.file("idle.err"));
        }
        NotificationLog late;
        std::unique_ptr<veltro::client::StreamWriter> writer;
        ASSERT_TRUE(veltro::client::openWriter(late.info(), library, 4096, kLong, writer));
        ASSERT_TRUE(writer->write(std::string("before the fault")));
        veltro_info* info = nullptr;
        ASSERT_EQ(veltro_info_open(kClient, nullptr, nullptr, nullptr, &info), VELTRO_OK);
        struct CloseInfo {
            veltro_info* info;
            ~CloseInfo() { veltro_info_close(info); }
        } closeInfo{info};
        ASSERT_EQ(veltro_info_health(info), VELTRO_OK) << veltro_last_error_text();
        // Data moves both ways before the fault.
        EXPECT_TRUE(waitUntil([&] { return host.number(toHost, "out_messages") > 0; }, kLong)) << host.log();
        if (hostWriter) {
            EXPECT_TRUE(waitUntil([&] { return host.number(fromHost, "in_messages") > 0; }, kLong))
                << readFile(host.file("write.err"));
        }

        const std::size_t mark = hostInfo.size();
        switch (fault) {
        case Fault::FarAgentKilled: veltro::os::endProcess(peer.agentPid()); break;
        case Fault::ConnectionCut: relay.cut(); break;
        case Fault::AgentShutDown: ASSERT_TRUE(host.shutdown()); break;
        case Fault::AgentKilled: veltro::os::endProcess(host.agentPid()); break;
        }
        const std::string why = agentEnds ? "ended" : "went down";
        const auto readerEnd = hostReader->waitExit(kToldWithin);
        ASSERT_TRUE(readerEnd.has_value()) << "the reader was not told: " << readFile(host.file("read.err"))
                                           << describe(hostInfo.all()) << host.log();
        EXPECT_NE(*readerEnd, 0);
        EXPECT_NE(readFile(host.file("read.err")).find(why), std::string::npos) << readFile(host.file("read.err"));
        if (hostWriter) {
            const auto writerEnd = hostWriter->waitExit(kToldWithin);
            ASSERT_TRUE(writerEnd.has_value()) << "the writer was not told";
            EXPECT_NE(*writerEnd, 0);
            EXPECT_NE(readFile(host.file("write.err")).find(why), std::string::npos)
                << readFile(host.file("write.err"));
        }
        if (idleWriter) {
            const auto idleEnd = idleWriter->waitExit(kToldWithin);
            ASSERT_TRUE(idleEnd.has_value()) << "the writer waiting for input was not told";
            EXPECT_NE(*idleEnd, 0);
            EXPECT_NE(readFile(host.file("idle.err")).find(why), std::string::npos) << readFile(host.file("idle.err"));
        }
        // The library's clients know it by now, without a notification.
        EXPECT_EQ(writer->health().code(), expected) << writer->health().message();
        const auto written = writer->write(std::string("during the outage"));
        EXPECT_EQ(written.code(), expected) << written.message();
        EXPECT_EQ(veltro_info_health(info), expected) << veltro_last_error_text();
        if (!agentEnds) {
            EXPECT_TRUE(hostInfo.waitFor({"ChannelDown"}, mark)) << describe(hostInfo.all());
            EXPECT_EQ(host.number(library, "dropped"), 0) << "a write during the outage went into the region";
        }

        if (fault == Fault::ConnectionCut) {
            relay.restore();
            EXPECT_TRUE(hostInfo.waitFor({"ChannelUp"}, mark)) << describe(hostInfo.all()) << host.log();
            EXPECT_TRUE(waitUntil([&] { return writer->health().ok(); }, kLong)) << writer->health().message();
            EXPECT_EQ(veltro_info_health(info), VELTRO_OK) << veltro_last_error_text();
        }
    }
    switch (fault) {
    case Fault::FarAgentKilled: EXPECT_TRUE(host.shutdown()); break;
    case Fault::ConnectionCut: endBoth(); break;
    case Fault::AgentShutDown:
    case Fault::AgentKilled: EXPECT_TRUE(peer.shutdown()); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LateClients,
                         ::testing::Values(Fault::FarAgentKilled, Fault::ConnectionCut, Fault::AgentShutDown,
                                           Fault::AgentKilled),
                         faultName);
