// The agent's counters, read as a client reads them: from the statistics
// snapshot region, after traffic whose counts are known.
#include <algorithm>
#include <cstring>
#include <map>

#include "AgentFixture.h"
#include "src/SharedMemory/src/StatsRegion.h"

namespace veltro::test {
namespace {

using namespace VirtualChannelAgent;

class StatsTest : public AgentTest {
protected:
    StatsTest() { EXPECT_TRUE(snapshots.open(statsRegionName("Unknown"))); }

    // A fresh snapshot's lines: "agent", and "stream <name>" for each stream.
    std::map<std::string, StatsRecord> fresh() {
        std::map<std::string, StatsRecord> byName;
        auto snapshot = snapshots.read(true, 5000);
        if (!snapshot) return byName;
        for (StatsRecord& record : parseStatsText(snapshot->text)) {
            const std::string key = record.kind == "stream" ? "stream " + record.field("name") : record.kind;
            byName[key] = std::move(record);
        }
        return byName;
    }

    // Waits until every expectation holds in one snapshot; otherwise reports
    // each that did not in the last.
    struct Expected {
        std::string line;
        std::string field;
        std::string value;
    };
    void expectEventually(const std::vector<Expected>& expected) {
        std::map<std::string, StatsRecord> last;
        const auto holds = [&](const Expected& e) {
            return last.count(e.line) && last[e.line].field(e.field) == e.value;
        };
        waitUntil([&] {
            last = fresh();
            return std::all_of(expected.begin(), expected.end(), holds);
        }, std::chrono::milliseconds(10000));
        for (const Expected& e : expected) {
            EXPECT_TRUE(holds(e)) << e.line << " " << e.field << ": '" << last[e.line].field(e.field) << "', not '"
                                  << e.value << "'";
        }
    }

    void routeDirectly(const std::string& name, const std::string& payload) {
        agent->ProcessRoutableMessage(agent->findStream(name), routeBlock(payload));
    }

    StatsRegionReader snapshots;
};

TEST_F(StatsTest, CountersFollowKnownTraffic) {
    // The pending budget is small, so that one stream can pass it.
    destroyAgent();
    AgentBounds bounds;
    bounds.pendingBytes = 4096;
    agent = std::make_unique<Agent>(channel.get(), "hvda", bounds);
    ASSERT_TRUE(snapshots.open(statsRegionName("Unknown")));
    // Control messages beyond their queue's bound, before the channel takes any.
    // Counted here, while nothing else queues any: once connected, an
    // announcement of the stream checker may land on the full queue before
    // the sender's first take (threads start slowly under wine) and cost one
    // more.
    for (std::size_t i = 0; i <= kQueueBound + 1; ++i) agent->SendMessageToChannelAboutStream(CTL_S_ERROR, "q", 0, 1);
    expectEventually({{"agent", "control_dropped", "1"}});
    connect();

    // Each way: three payloads from the peer to a reading client, two from a
    // writing client to the peer.
    ASSERT_TRUE(notifications.info().createStream("Media1xxxxxxxxxx", 1024));
    ASSERT_TRUE(notifications.info().openStream("Generic1xxxxxxxxx", 1024));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    Received received;
    client::StreamReader reader("Media1xxxxxxxxxx", 1024, [&](const std::string& m) { received.add(m); });
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 1024));
    fromPeer(streamMessage(CTL_S_CREATED, "Generic1xxxxxxxxx", STREAM_WRITE, 1024));
    ASSERT_TRUE(notifications.waitFor({"StreamUp", "Generic1xxxxxxxxx WRITE"}));
    for (const char* payload : {"a", "bb", "ccc"}) {
        fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 1024, payload));
    }
    ASSERT_TRUE(received.waitCount(3));
    client::StreamWriter writer("Generic1xxxxxxxxx", 1024);
    ASSERT_TRUE(writer.write(std::string("g1")));
    ASSERT_TRUE(writer.write(std::string("g22")));
    ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 2));

    // Streams the peer routes to and no client has started: their payloads
    // wait. One passes the pending budget, one its own queue bound.
    ASSERT_TRUE(agent->CreateStream("Basic1xxxxxxxxxxx", 4096));
    ASSERT_TRUE(agent->CreateStream("Basic2xxxxxxxxxxx", 4096));
    routeDirectly("Basic2xxxxxxxxxxx", std::string(3000, 'x'));
    routeDirectly("Basic2xxxxxxxxxxx", std::string(3000, 'y'));
    for (std::size_t i = 0; i <= kQueueBound + 1; ++i) routeDirectly("Basic1xxxxxxxxxxx", "q");

    // A reconnect.
    agent->OnVirtualChannelAvailabilityChange(false);
    connect();

    expectEventually({
        {"agent", "state", "connected"},
        {"agent", "connects", "2"},
        {"agent", "disconnects", "1"},
        {"agent", "peer_version", "2.0.0.1"},
        {"agent", "streams", "5"},
        {"agent", "info_dropped", "0"},
        {"agent", "pending_bytes", std::to_string(3000 + kQueueBound + 1)},
        {"stream Media1xxxxxxxxxx", "direction", "WRITE"},
        {"stream Media1xxxxxxxxxx", "state", "started"},
        {"stream Media1xxxxxxxxxx", "in_messages", "3"},
        {"stream Media1xxxxxxxxxx", "in_bytes", "6"},
        {"stream Media1xxxxxxxxxx", "out_messages", "3"},
        {"stream Media1xxxxxxxxxx", "out_bytes", "6"},
        {"stream Generic1xxxxxxxxx", "direction", "READ"},
        {"stream Generic1xxxxxxxxx", "in_messages", "2"},
        {"stream Generic1xxxxxxxxx", "in_bytes", "5"},
        {"stream Generic1xxxxxxxxx", "out_messages", "2"},
        {"stream Generic1xxxxxxxxx", "out_bytes", "5"},
        {"stream Generic1xxxxxxxxx", "dropped", "0"},
        {"stream Basic2xxxxxxxxxxx", "state", "created"},
        {"stream Basic2xxxxxxxxxxx", "dropped_bytes", "1"},
        {"stream Basic2xxxxxxxxxxx", "dropped_queue", "0"},
        {"stream Basic2xxxxxxxxxxx", "pending_messages", "1"},
        {"stream Basic2xxxxxxxxxxx", "pending_bytes", "3000"},
        {"stream Basic1xxxxxxxxxxx", "dropped_queue", "1"},
        {"stream Basic1xxxxxxxxxxx", "dropped_bytes", "0"},
        {"stream Basic1xxxxxxxxxxx", "pending_messages", std::to_string(kQueueBound + 1)},
    });
    const auto now = fresh();
    const std::string infoOutput = "stream " + veltro::names::infoOutputRegionName("Unknown");
    ASSERT_TRUE(now.count("agent") && now.count(infoOutput));
    EXPECT_GT(now.at("agent").number("info_sent"), 0u);
    EXPECT_EQ(now.at("agent").field("info_sent"), now.at(infoOutput).field("out_messages"));
    EXPECT_NE(now.at("stream Media1xxxxxxxxxx").number("last_message_ms"), 0u);
    EXPECT_EQ(now.at("stream Basic1xxxxxxxxxxx").number("last_message_ms") > 0, true);

    // A client's message that finds no channel is given up, and counted so.
    agent->SetVirtualChannel(nullptr);
    ASSERT_TRUE(writer.write(std::string("lost")));
    expectEventually({{"stream Generic1xxxxxxxxx", "in_messages", "3"},
                      {"stream Generic1xxxxxxxxx", "out_messages", "2"},
                      {"stream Generic1xxxxxxxxx", "dropped_channel_down", "1"}});
}

TEST_F(StatsTest, TheChannelLibrarysFiguresGetALineOfTheirOwn) {
    static const std::string kFigures = "bytes_out=12 odd\nline\x01 frames_out=1";
    agent->setChannelFigures([](VeltroVirtualChannel::VirtualChannel*, char* buffer, uint32_t capacity) {
        const auto length = static_cast<uint32_t>(std::min<std::size_t>(kFigures.size(), capacity));
        std::memcpy(buffer, kFigures.data(), length);
        return length;
    });
    // Whatever the library writes stays on one line, the kind's.
    expectEventually({{"channel", "bytes_out", "12"}, {"channel", "frames_out", "1"}, {"agent", "state", "down"}});
}

// The channel library's state, and while the agent is not connected the
// reason there is no working channel: the host's report of a failed load, or
// what the loaded library says of its channel; nothing once connected.
TEST_F(StatsTest, TheChannelLibrarysStateSaysWhyThereIsNoChannel) {
    // Made with a channel: its library is loaded, and says nothing.
    expectEventually({{"agent", "channel_library", "loaded"}, {"agent", "channel_problem", ""}});

    agent->channelLibraryStatus().failed("library not loaded: /x/SockBridge.so: no such file");
    expectEventually({{"agent", "channel_library", "failed"},
                      {"agent", "channel_problem", "library not loaded: /x/SockBridge.so: no such file"}});

    agent->channelLibraryStatus().loaded([](VeltroVirtualChannel::VirtualChannel* of, char* buffer, uint32_t capacity) {
        static const std::string kProblem = "cannot listen on 127.0.0.1:47001: Address already in use";
        if (of == nullptr) return 0u;
        const auto length = static_cast<uint32_t>(std::min<std::size_t>(kProblem.size(), capacity));
        std::memcpy(buffer, kProblem.data(), length);
        return length;
    });
    expectEventually({{"agent", "channel_library", "loaded"},
                      {"agent", "channel_problem", "cannot listen on 127.0.0.1:47001: Address already in use"}});

    connect();
    expectEventually({{"agent", "state", "connected"}, {"agent", "channel_problem", ""}});
}

}  // namespace
}  // namespace veltro::test
