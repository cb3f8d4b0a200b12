// Flow control between agents: a stream's sender takes a client's message off
// its region only while the peer has room for it, and the receiver gives the
// room back as its readers take.
#include <atomic>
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
    // The payloads of the routes the agent sent, in order.
    std::vector<std::string> routed() const {
        std::vector<std::string> payloads;
        for (const VCMessage& m : sentWith(CTL_S_ROUTE)) {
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
