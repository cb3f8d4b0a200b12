// Flow control between agents: a stream's sender takes a client's message off
// its region only while the peer has room for it, and the receiver gives the
// room back as its readers take.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "AgentFixture.h"
#include "src/SharedMemory/src/StatsRegion.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "vc_agent/VCMessageFormat.h"

using namespace veltro::test;
using namespace VirtualChannelAgent;

namespace {

constexpr uint32_t kSize = 1024;

Bytes connectReady(bool announcesCredit, uint32_t messages, uint32_t bytes) {
    return messageBytes(CTL_CONNECT_READY, [&](VCMessage& m) {
        m.setSupportedStreams(kOwnStreamList);
        m.setVersion("2.0.0.1");
        if (announcesCredit) m.setCredit(messages, bytes);
    });
}

Bytes creditMessage(const std::string& name, uint32_t messages, uint32_t bytes) {
    return messageBytes(CTL_S_CREDIT, [&](VCMessage& m) {
        m.setStreamName(name);
        m.setStreamType(STREAM_WRITE);  // the peer's own direction
        m.setStreamSize(kSize);
        m.setCredit(messages, bytes);
    });
}

class FlowTest : public AgentTest {
protected:
    // A stream that a client of the agent writes, up and confirmed by the peer.
    std::unique_ptr<veltro::client::StreamWriter> openWritten(const std::string& name) {
        auto writer = std::make_unique<veltro::client::StreamWriter>(name, kSize);
        EXPECT_TRUE(notifications.info().openStream(name, kSize));
        EXPECT_TRUE(waitUntil([&] { return agent->findStream(name) != nullptr; }));
        fromPeer(streamMessage(CTL_S_CREATED, name, STREAM_WRITE, kSize));
        EXPECT_TRUE(notifications.waitFor({"StreamUp", name + " WRITE"}));
        return writer;
    }
    // The payloads of the routes the agent sent (on stream `name`, or on
    // any), in order.
    std::vector<std::string> routed(const std::string& name = {}) const {
        std::vector<std::string> payloads;
        for (const VCMessage& m : sentWith(CTL_S_ROUTE)) {
            if (!name.empty() && m.getStreamName() != name) continue;
            const uint8_t* data = nullptr;
            const uint32_t length = m.getRouteData(&data);
            payloads.emplace_back(reinterpret_cast<const char*>(data), length);
        }
        return payloads;
    }
    // The value of `key` on the statistics line of stream `name`.
    uint64_t streamFigure(const std::string& name, const std::string& key) {
        for (const StatsRecord& record : parseStatsText(agent->statisticsText())) {
            if (record.kind == "stream" && record.field("name") == name) return record.number(key);
        }
        return 0;
    }
    bool waitsForRoom(const std::string& name) {
        return waitUntil([&] { return streamFigure(name, "waiting_for_room_ms") > 0; });
    }
    std::string agentField(const std::string& key) {
        for (const StatsRecord& record : parseStatsText(agent->statisticsText())) {
            if (record.kind == "agent") return record.field(key);
        }
        return {};
    }
    // A stream that the peer writes and a client of the agent reads, up.
    std::unique_ptr<veltro::client::StreamReader> openRead(const std::string& name,
                                                           veltro::client::StreamReader::MessageHandler handler) {
        auto reader = std::make_unique<veltro::client::StreamReader>(name, kSize, std::move(handler));
        EXPECT_TRUE(reader->valid());
        fromPeer(streamMessage(CTL_S_CREATE, name, STREAM_READ, kSize));
        fromPeer(streamMessage(CTL_S_CREATED, name, STREAM_READ, kSize));
        EXPECT_TRUE(notifications.waitFor({"StreamUp", name + " READ"}));
        return reader;
    }
    // The room of each CTL_S_CREDIT the agent sent, in order.
    std::vector<std::pair<uint32_t, uint32_t>> creditsGiven() const {
        std::vector<std::pair<uint32_t, uint32_t>> given;
        for (const VCMessage& m : sentWith(CTL_S_CREDIT)) {
            uint32_t messages = 0;
            uint32_t bytes = 0;
            EXPECT_TRUE(m.getCredit(messages, bytes));
            given.emplace_back(messages, bytes);
        }
        return given;
    }
};

// A reader's handler that holds its first message until opened and then
// takes `pause` over each: what the agent writes meanwhile waits in the
// region, and what the peer routes meanwhile waits in the stream's queue.
class HeldReader {
public:
    explicit HeldReader(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) : pause_(pause) {}
    veltro::client::StreamReader::MessageHandler handler() {
        return [this](const std::string& message) {
            received.add(message);
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [&] { return open_; });
            lock.unlock();
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    // Let go before the stream, whose end waits for the handler.
    ~HeldReader() {
        open();
        stream.reset();
    }

    Received received;
    std::unique_ptr<veltro::client::StreamReader> stream;

private:
    const std::chrono::milliseconds pause_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace

TEST_F(FlowTest, AWriterIsHeldBackWhileThePeerHasNoRoomWhenTheStreamKeepsAll) {
    struct Case {
        const char* what;
        std::string stream;
        bool peerAnnounces;
        const char* delivery;  // asked for by the client; null: the kind's default
        bool heldBack;
    };
    const Case cases[] = {
        {"a Basic stream keeps all", "Basic0000000001", true, nullptr, true},
        {"a Media stream keeps the newest", "Media0000000001", true, nullptr, false},
        {"GenericUnReliable keeps the newest", "GenericUnReliable0000000001", true, nullptr, false},
        {"a Media stream asked to keep all", "Media0000000002", true, "all", true},
        {"a Basic stream asked for the newest", "Basic0000000002", true, "newest", false},
        {"a peer without flow control", "Basic0000000003", false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channel->clearSent();
        fromPeer(connectReady(c.peerAnnounces, 2, 1000));
        ASSERT_TRUE(agent->isConnected());
        auto writer = openWritten(c.stream);
        if (c.delivery != nullptr) {
            ASSERT_TRUE(notifications.info().send({"SetStreamDelivery", c.stream, c.delivery}));
            ASSERT_TRUE(log.waitFor("Stream " + c.stream + " delivers"));
        }
        for (const char* m : {"m1", "m2", "m3"}) ASSERT_TRUE(writer->write(std::string(m)));
        if (!c.heldBack) {
            ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 3));
            EXPECT_EQ(streamFigure(c.stream, "waiting_for_room_ms"), 0u);
            continue;
        }
        ASSERT_TRUE(waitsForRoom(c.stream));
        EXPECT_EQ(routed(), (std::vector<std::string>{"m1", "m2"}));
        // Room given back for one message lets the third go.
        fromPeer(creditMessage(c.stream, 1, 2));
        ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 3));
        EXPECT_EQ(routed(), (std::vector<std::string>{"m1", "m2", "m3"}));
        EXPECT_TRUE(waitUntil([&] { return streamFigure(c.stream, "waiting_for_room_ms") == 0; }));
        EXPECT_EQ(streamFigure(c.stream, "dropped"), 0u);
    }
}

TEST_F(FlowTest, AMessageLargerThanTheRoomGoesAloneAndANewHandshakeStartsTheRoomAfresh) {
    fromPeer(connectReady(true, 10, 8));
    auto writer = openWritten("Basic0000000001");
    // Larger than the 8 bytes of room: it goes, since nothing else is on its way.
    ASSERT_TRUE(writer->write(std::string("0123456789ABCDEF")));
    ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 1));
    ASSERT_TRUE(writer->write(std::string("x")));
    ASSERT_TRUE(waitsForRoom("Basic0000000001"));
    // Room of a stream the agent does not write, or too little, changes nothing.
    fromPeer(creditMessage("Basic0000000009", 5, 100));
    fromPeer(creditMessage("Basic0000000001", 1, 8));
    EXPECT_EQ(sentWith(CTL_S_ROUTE).size(), 1u);
    // The peer's handshake again (it restarted): every stream's room starts
    // afresh and the waiting message goes.
    fromPeer(connectReady(true, 10, 8));
    ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 2));
    EXPECT_EQ(routed().back(), "x");
}

TEST_F(FlowTest, AMessageWaitingForRoomIsCountedWhenTheChannelGoesDown) {
    fromPeer(connectReady(true, 1, 1000));
    auto writer = openWritten("Basic0000000001");
    ASSERT_TRUE(writer->write(std::string("first")));
    ASSERT_TRUE(writer->write(std::string("second")));
    ASSERT_TRUE(waitsForRoom("Basic0000000001"));
    fromPeer(messageBytes(CTL_DISCONNECT));
    EXPECT_TRUE(waitUntil([&] { return streamFigure("Basic0000000001", "dropped_channel_down") == 1; }));
    EXPECT_EQ(streamFigure("Basic0000000001", "waiting_for_room_ms"), 0u);
    EXPECT_EQ(sentWith(CTL_S_ROUTE).size(), 1u);
}

TEST_F(FlowTest, RoomIsGivenBackAsTheReaderTakesOnlyToAPeerThatAnnouncedIt) {
    for (const bool announces : {true, false}) {
        SCOPED_TRACE(announces ? "flow control" : "a peer without it");
        const std::string name = announces ? "Basic0000000011" : "Basic0000000012";
        channel->clearSent();
        fromPeer(connectReady(announces, 256, 1u << 20));
        Received received;
        veltro::client::StreamReader reader(name, kSize, [&](const std::string& m) { received.add(m); });
        ASSERT_TRUE(reader.valid());
        fromPeer(streamMessage(CTL_S_CREATE, name, STREAM_READ, kSize));
        fromPeer(streamMessage(CTL_S_CREATED, name, STREAM_READ, kSize));
        ASSERT_TRUE(notifications.waitFor({"StreamUp", name + " READ"}));
        constexpr int kRoutes = 150;
        for (int i = 0; i < kRoutes; ++i) channel->inject(routeMessage(name, STREAM_READ, kSize, "p" + std::to_string(i % 10)));
        ASSERT_TRUE(received.waitCount(kRoutes));
        const auto given = [&] {
            uint64_t messages = 0;
            uint64_t bytes = 0;
            for (const VCMessage& m : sentWith(CTL_S_CREDIT)) {
                uint32_t n = 0;
                uint32_t b = 0;
                EXPECT_TRUE(m.getCredit(n, b));
                EXPECT_EQ(m.getStreamName(), name);
                EXPECT_EQ(m.getStreamType(), static_cast<uint32_t>(STREAM_WRITE));
                messages += n;
                bytes += b;
            }
            return std::make_pair(messages, bytes);
        };
        if (announces) {
            // Every message's room comes back, the last ones once the queue
            // has stayed empty a moment.
            EXPECT_TRUE(waitUntil([&] { return given().first == kRoutes; })) << given().first;
            EXPECT_EQ(given(), std::make_pair(uint64_t{kRoutes}, uint64_t{2 * kRoutes}));
        } else {
            EXPECT_TRUE(sentWith(CTL_S_CREDIT).empty());
        }
    }
}

TEST_F(FlowTest, AWriterIsToldWhenThePeerGivesNoRoomAndTheAgentHoldsOneMessage) {
    // The agent of this process, as clients see a running agent.
    ZEDUzirevizuVovuvi::ProcessIdentifier marker(
        veltro::client::agentObjectName(veltro::client::AgentObject::InstanceMarker, "Unknown"));
    ASSERT_TRUE(marker.valid());
    fromPeer(connectReady(true, 1, 1000));
    const std::string name = "Basic0000000001";
    std::unique_ptr<veltro::client::StreamWriter> writer;
    ASSERT_TRUE(notifications.info().openStream(name, kSize));
    ASSERT_TRUE(waitUntil([&] { return agent->findStream(name) != nullptr; }));
    fromPeer(streamMessage(CTL_S_CREATED, name, STREAM_WRITE, kSize));
    ASSERT_TRUE(veltro::client::openWriter(notifications.info(), name, kSize, std::chrono::milliseconds(8000), writer));
    // m1 goes; the agent holds m2 for room that never comes; m3 and a message
    // that fills the rest of the region wait there, in one batch (each is a
    // 4-byte length and its bytes, after the batch's 4-byte fill word); m4
    // finds no room within the write's bound and is told why.
    const std::string filler(kSize - 4 - (4 + 2) - 4, 'f');
    for (const std::string m : {"m1", "m2"}) {
        const auto written = writer->write(m);
        ASSERT_TRUE(written) << written.message();
    }
    ASSERT_TRUE(waitUntil([&] { return streamFigure(name, "in_messages") == 2u; }));
    ASSERT_TRUE(writer->write(std::string("m3")));
    ASSERT_TRUE(writer->write(filler));
    const auto refused = writer->write(std::string("m4"));
    EXPECT_EQ(refused.code(), VELTRO_E_NO_ROOM) << refused.message();
    EXPECT_EQ(routed(), std::vector<std::string>{"m1"});
    EXPECT_EQ(streamFigure(name, "in_messages"), 2u);
    EXPECT_EQ(streamFigure(name, "dropped"), 0u);
    // Room comes back: what waited goes, in order, and so does m4 written again.
    fromPeer(creditMessage(name, 5, 2 * kSize));
    ASSERT_TRUE(writer->write(std::string("m4")));
    ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 5));
    EXPECT_EQ(routed(), (std::vector<std::string>{"m1", "m2", "m3", filler, "m4"}));
}

// The room a peer announces: a zero in either value is no flow control
// (streams go as without it); any other room, up to the largest values, is
// taken whole, and a stream uses it up to exactly its last message and byte.
// Catches: a room refused only when both values are 0 (a stream given no
// room for messages waits for ever), room held in narrower integers (the
// largest room turns negative and every stream stalls), and a message that
// exactly fills the byte room held back (`>` for `>=`).
TEST_F(FlowTest, TheAnnouncedRoomIsTakenToItsLastMessageAndByteAndAZeroInItIsNoFlowControl) {
    struct Case {
        const char* what;
        uint32_t messages;
        uint32_t bytes;
        bool flowControl;
        std::vector<std::string> writes;
        std::size_t goAtOnce;  // routed before any room comes back
    };
    const Case cases[] = {
        {"no room for messages", 0, 1000, false, {"m1", "m2", "m3"}, 3},
        {"no room for bytes", 2, 0, false, {"m1", "m2", "m3"}, 3},
        {"the largest room", UINT32_MAX, UINT32_MAX, true, {"m1", "m2", "m3"}, 3},
        {"the largest message room, bytes to spare", UINT32_MAX, 1000, true, {"m1", "m2", "m3"}, 3},
        {"the largest byte room", 3, UINT32_MAX, true, {"m1", "m2", "m3", "m4"}, 3},
        {"room for exactly the messages", 2, 1000, true, {"m1", "m2", "m3"}, 2},
        {"one message more than the room", 3, 1000, true, {"m1", "m2", "m3"}, 3},
        {"room for exactly the bytes", 5, 10, true, {"01234", "56789", "x"}, 2},
        {"one byte of room more than they take", 5, 11, true, {"01234", "56789", "x"}, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channel->clearSent();
        fromPeer(connectReady(true, c.messages, c.bytes));
        ASSERT_TRUE(agent->isConnected());
        EXPECT_EQ(agentField("flow_control"), c.flowControl ? "on" : "off");
        EXPECT_EQ(log.contains("Peer flow control with room for " + std::to_string(c.messages) + " messages and " +
                               std::to_string(c.bytes) + " bytes refused"),
                  !c.flowControl);
        const std::string name = "Basic00000001" + std::to_string(10 + n++);
        auto writer = openWritten(name);
        for (const std::string& m : c.writes) ASSERT_TRUE(writer->write(m));
        const std::vector<std::string> atOnce(c.writes.begin(), c.writes.begin() + static_cast<std::ptrdiff_t>(c.goAtOnce));
        ASSERT_TRUE(waitUntil([&] { return routed(name).size() >= c.goAtOnce; }));
        if (c.goAtOnce < c.writes.size()) {
            ASSERT_TRUE(waitsForRoom(name));
            EXPECT_EQ(routed(name), atOnce);
            // Room for the rest lets it go.
            fromPeer(creditMessage(name, 10, 1000));
        }
        EXPECT_TRUE(waitUntil([&] { return streamFigure(name, "out_messages") == c.writes.size(); }));
        EXPECT_EQ(routed(name), c.writes);
        EXPECT_EQ(streamFigure(name, "waiting_for_room_ms"), 0u);
    }
}

// While a stream's queue drains into a slow reader, its room goes back a
// quarter (64 messages) at a time, each as soon as it is free, and only the
// rest once the queue is empty: the peer never waits for the whole queue to
// drain. Catches: room given back only once the queue is idle (the peer's
// writer waits for every drain), and a quarter that is not 64 messages.
TEST_F(FlowTest, RoomGoesBackAQuarterAtATimeWhileTheQueueIsStillDraining) {
    fromPeer(connectReady(true, 256, 1u << 20));
    const std::string name = "Basic0000000021";
    HeldReader reader(std::chrono::milliseconds(2));
    reader.stream = openRead(name, reader.handler());
    constexpr std::size_t kRoutes = 200;
    const std::string payload(100, 'p');
    for (std::size_t i = 0; i < kRoutes; ++i) channel->inject(routeMessage(name, STREAM_READ, kSize, payload));
    // The reader holds its first message: the rest wait in the queue.
    ASSERT_TRUE(waitUntil([&] { return streamFigure(name, "pending_messages") >= kRoutes / 2; }));
    const std::size_t givenBefore = creditsGiven().size();
    reader.open();
    // The first quarter goes back while most of the queue still waits.
    ASSERT_TRUE(waitUntil([&] {
        const auto given = creditsGiven();
        return given.size() > givenBefore && given.back().first >= 64;
    }));
    EXPECT_GT(streamFigure(name, "pending_messages"), 0u) << "room given back only once the queue drained";
    ASSERT_TRUE(reader.received.waitCount(kRoutes));
    uint64_t messages = 0;
    ASSERT_TRUE(waitUntil([&] {
        messages = 0;
        for (const auto& [n, bytes] : creditsGiven()) messages += n;
        return messages == kRoutes;
    })) << messages;
    // Before the reader went on, what the writer had taken may have gone
    // back as the queue stood still; from then on, quarters and the rest.
    const auto given = creditsGiven();
    ASSERT_GE(given.size(), givenBefore + 3);
    for (std::size_t i = givenBefore; i + 1 < given.size(); ++i) {
        EXPECT_EQ(given[i], std::make_pair(uint32_t{64}, uint32_t{64 * 100})) << "credit " << i;
    }
    EXPECT_EQ(streamFigure(name, "dropped"), 0u);
}

// `out` counts what a client took, never what waits in the region for it:
// messages that joined a batch still waiting there count out only once the
// reader took that batch. Catches: a write that counts the messages before
// it as taken although it joined them in the waiting batch.
TEST_F(FlowTest, MessagesThatJoinedAWaitingBatchCountOutOnlyOnceTaken) {
    connect();
    const std::string name = "Basic0000000031";
    HeldReader reader;
    reader.stream = openRead(name, reader.handler());
    channel->inject(routeMessage(name, STREAM_READ, kSize, "m1"));
    ASSERT_TRUE(reader.received.waitCount(1));
    // m1 taken, held by its handler; m2 begins a batch that waits for the
    // reader, and m3 and m4 join it.
    for (const char* m : {"m2", "m3", "m4"}) channel->inject(routeMessage(name, STREAM_READ, kSize, m));
    ASSERT_TRUE(waitUntil([&] {
        return streamFigure(name, "in_messages") == 4 && streamFigure(name, "pending_messages") == 0;
    }));
    // Long enough for the writer to have counted whatever it would count.
    EXPECT_FALSE(waitUntil([&] { return streamFigure(name, "out_messages") != 1; }, std::chrono::milliseconds(300)))
        << streamFigure(name, "out_messages") << " counted out, 1 taken";
    EXPECT_EQ(streamFigure(name, "out_bytes"), 2u);
    reader.open();
    ASSERT_TRUE(reader.received.waitCount(4));
    EXPECT_EQ(reader.received.all(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
    EXPECT_TRUE(waitUntil([&] { return streamFigure(name, "out_messages") == 4; }));
    EXPECT_EQ(streamFigure(name, "out_bytes"), 8u);
    EXPECT_EQ(streamFigure(name, "dropped"), 0u);
}
