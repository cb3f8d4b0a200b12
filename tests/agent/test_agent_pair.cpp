// Two agents joined by the in-process channel, each in a session of its own,
// with a client on each side.
#include "AgentFixture.h"
#include "veltro/os/NamedObjects.h"

using namespace veltro::test;
using namespace VirtualChannelAgent;

namespace {

// The tests run in one process, but side B lives in a session of its own, so the two agents and
// their clients do not meet on the same named objects. The members depend on their order: sessionB
// comes before the channels that are made with it, and the channels before the references into
// them.
class AgentPairTest : public ::testing::Test {
protected:
    // The channels exist already, from the member initializers. Agent a is made before inB, in the
    // session of the test itself; infoB and b are made while inB holds this thread in sessionB,
    // which lasts to the end of the constructor.
    AgentPairTest() {
        a = std::make_unique<Agent>(channelA.get(), "hvda");
        veltro::os::ScopedThreadSession inB(sessionB);
        infoB = std::make_unique<NotificationLog>("Unknown");
        b = std::make_unique<Agent>(channelB.get(), "peer");
    }
    // The agents go first because they were given raw pointers to the channel ends. Emptying the
    // pair destroys both ends and leaves channelA and channelB referring to null pointers.
    ~AgentPairTest() override {
        a.reset();
        b.reset();
        infoB.reset();
        channels = {};
        // The second session's folder, empty by now.
        removeSessionLeftovers(sessionB);
    }

    // Lets every message in flight between the two reach its side, answers
    // included.
    void quiesce() {
        // Draining one side can put an answer on the other, so a single pass is not enough; four
        // rounds leave room for a handshake and its replies.
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(channelA->drain());
            ASSERT_TRUE(channelB->drain());
        }
    }

    bool bothConnected() {
        return waitUntil([&] { return a->isConnected() && b->isConnected(); }, std::chrono::milliseconds(8000));
    }

    LogCapture log;
    // VELTRO_SESSION has to be set before the fixture is built, as a std::string cannot be made
    // from a null pointer. With "t1" the second session is "t1b".
    const std::string sessionB = std::string(std::getenv("VELTRO_SESSION")) + "b";
    NotificationLog infoA{"Unknown"};
    std::unique_ptr<NotificationLog> infoB;
    std::pair<std::unique_ptr<veltro::channels::InProcessChannel>, std::unique_ptr<veltro::channels::InProcessChannel>>
        channels = veltro::channels::InProcessChannel::makePair("", sessionB);
    std::unique_ptr<veltro::channels::InProcessChannel>& channelA = channels.first;
    std::unique_ptr<veltro::channels::InProcessChannel>& channelB = channels.second;
    std::unique_ptr<Agent> a;
    std::unique_ptr<Agent> b;
};

}  // namespace

TEST_F(AgentPairTest, ConnectFromEitherSideOrBothAtOnce) {
    struct Case {
        const char* what;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"this side asks", [&] { a->requestConnect(); }},
        {"the peer asks", [&] { b->requestConnect(); }},
        {"both at once", [&] { channelA->setAvailable(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channelA->setLinkUp(true);
        c.start();
        ASSERT_TRUE(bothConnected());
        EXPECT_EQ(a->getPeerVersion(), "1.0.0.326");
        EXPECT_EQ(b->getPeerVersion(), "1.0.0.326");
        EXPECT_TRUE(infoA.waitFor({"ChannelVersion", "1.0.0.326", "1.0.0.326"}));
        EXPECT_TRUE(infoB->waitFor({"ChannelUp"}));
        // A CTL_CONNECT_READY still on its way would connect a side again after the disconnect
        // below.
        quiesce();  // the crossing handshakes of "both at once" end first
        a->requestDisconnect();
        ASSERT_TRUE(waitUntil([&] { return !a->isConnected() && !b->isConnected(); }));
        channelA->setLinkUp(false);
    }
    // The notifications are kept over the loop, so three passes leave three of them.
    EXPECT_TRUE(infoB->waitFor({"ChannelDown"}, 3));
}

TEST_F(AgentPairTest, StreamsAreConfirmedAndCarryDataBothWaysAcrossAReconnection) {
    channelA->setAvailable(true);
    ASSERT_TRUE(bothConnected());

    // A's client writes "Media1...", B's client reads it; B's client writes
    // "Media2...", A's client reads it.
    ASSERT_TRUE(infoA.info().openStream("Media1xxxxxxxxxx", 1024));
    // openStream gives A's client a stream to write and createStream one to read; B's client sees
    // the opposite direction of both.
    ASSERT_TRUE(infoA.info().createStream("Media2xxxxxxxxxx", 1024));
    ASSERT_TRUE(infoA.waitFor({"StreamUp", "Media1xxxxxxxxxx WRITE"}));
    ASSERT_TRUE(infoA.waitFor({"StreamUp", "Media2xxxxxxxxxx READ"}));
    ASSERT_TRUE(infoB->waitFor({"StreamUp", "Media1xxxxxxxxxx READ"}));
    ASSERT_TRUE(infoB->waitFor({"StreamUp", "Media2xxxxxxxxxx WRITE"}));

    Received atB;
    Received atA;
    veltro::client::StreamWriter writerA("Media1xxxxxxxxxx", 1024);
    veltro::client::StreamReader readerA("Media2xxxxxxxxxx", 1024, [&](const std::string& m) { atA.add(m); });
    std::unique_ptr<veltro::client::StreamReader> readerB;
    std::unique_ptr<veltro::client::StreamWriter> writerB;
    {
        // Reader and writer have to be constructed in B's session to find the regions of agent b;
        // the thread returns to its own session at the end of the block.
        veltro::os::ScopedThreadSession inB(sessionB);
        readerB = std::make_unique<veltro::client::StreamReader>("Media1xxxxxxxxxx", 1024,
                                                                 [&](const std::string& m) { atB.add(m); });
        writerB = std::make_unique<veltro::client::StreamWriter>("Media2xxxxxxxxxx", 1024);
    }
    std::vector<std::string> sentByA;
    std::vector<std::string> sentByB;
    for (int i = 0; i < 20; ++i) {
        // The messages outgrow the 1024 bytes of the stream: i = 6 gives 902 bytes, i = 7 gives
        // 1052 and i = 19 gives 2853. They must still arrive whole and in order.
        sentByA.push_back("a" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 150, 'x'));
        sentByB.push_back("b" + std::to_string(i));
        ASSERT_TRUE(writerA.write(sentByA.back()));
        ASSERT_TRUE(writerB->write(sentByB.back()));
    }
    ASSERT_TRUE(atB.waitCount(20));
    ASSERT_TRUE(atA.waitCount(20));
    EXPECT_EQ(atB.all(), sentByA);
    EXPECT_EQ(atA.all(), sentByB);

    // The link goes down and comes back: both sides tell their clients, the
    // streams are announced again and data flows again.
    channelA->setAvailable(false);
    ASSERT_TRUE(infoA.waitFor({"ChannelDown"}));
    ASSERT_TRUE(infoB->waitFor({"ChannelDown"}));
    EXPECT_FALSE(a->isConnected());
    log.clear();
    channelA->setAvailable(true);
    ASSERT_TRUE(bothConnected());
    ASSERT_TRUE(infoA.waitFor({"ChannelUp"}, 2));
    EXPECT_TRUE(log.waitFor("hvda - Tell the Agent on the other side to reconnect to this stream: Media1xxxxxxxxxx"));
    EXPECT_TRUE(log.waitFor("peer - Tell the Agent on the other side to reconnect to this stream: Media2xxxxxxxxxx"));
    ASSERT_TRUE(writerA.write(std::string("after")));
    ASSERT_TRUE(writerB->write(std::string("after")));
    // The readers and writers from before the break are used again, so the count goes on from 20.
    ASSERT_TRUE(atB.waitCount(21));
    ASSERT_TRUE(atA.waitCount(21));
    EXPECT_EQ(atB.all().back(), "after");
    EXPECT_EQ(atA.all().back(), "after");
}

TEST_F(AgentPairTest, DestroyingOneSideDisconnectsTheOther) {
    channelA->setAvailable(true);
    ASSERT_TRUE(bothConnected());
    // The channel pair stays alive here, so b learns of the end from a's CTL_DISCONNECT. The reset
    // in the fixture's destructor then finds a null pointer and does nothing.
    a.reset();
    EXPECT_TRUE(log.waitFor("peer - Received CTL_DISCONNECT"));
    EXPECT_TRUE(infoB->waitFor({"ChannelDown"}));
    EXPECT_FALSE(b->isConnected());
}
