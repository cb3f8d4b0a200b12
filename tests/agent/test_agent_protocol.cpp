// The control protocol, seen from the channel: what the agent answers to each
// message of the peer, and how its connection state moves.
#include "AgentFixture.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "vc_agent/VCMessageFormat.h"

using namespace veltro::test;
using namespace VirtualChannelAgent;
using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_WARNING;

namespace {

// The 162 bytes of CTL_CONNECT_READY / CTL_CONNECTED with the own list, version
// and the room kept per stream (flow control).
void expectConnectReply(const Bytes& bytes, uint8_t code) {
    // An ASSERT in a helper leaves only the helper, not the calling test. It must come first,
    // since the reads below use fixed offsets up to byte 161 and a shorter reply would be read
    // past its end.
    ASSERT_EQ(bytes.size(), 162u);
    EXPECT_EQ(bytes[0], 0xCB);
    EXPECT_EQ(bytes[1], 0xCB);
    EXPECT_EQ(bytes[4], code);
    // The length at offset 5 counts the whole message with its header: 20 bytes of header and
    // blocks of 85, 29 and 28 bytes give 162.
    EXPECT_EQ(le::readU32(bytes.data() + 5), 162u);
    // SUPPORTED_STREAMS block: 85 bytes at 20.
    EXPECT_EQ(bytes[20], 0xCD);
    // Offsets inside a block repeat those of the message header: the code is 4 bytes in, the
    // length 5 bytes in and the content 20 bytes in. For this block at 20 that gives 24, 25 and
    // 40, and the list fills the remaining 85 - 20 = 65 bytes up to 105.
    EXPECT_EQ(bytes[24], SUPPORTED_STREAMS);
    EXPECT_EQ(le::readU32(bytes.data() + 25), 85u);
    EXPECT_EQ(std::string(bytes.begin() + 40, bytes.begin() + 105), kOwnStreamList);
    // VERSION block: 29 bytes at 105.
    EXPECT_EQ(bytes[109], VERSION);
    EXPECT_EQ(le::readU32(bytes.data() + 110), 29u);
    // 29 - 20 = 9 bytes of text, exactly the length of the version string, so no terminating null
    // is sent.
    EXPECT_EQ(std::string(bytes.begin() + 125, bytes.begin() + 134), "1.0.0.326");
    // CREDIT block: 28 bytes at 134, 256 messages and 4 MiB.
    EXPECT_EQ(bytes[138], CREDIT);
    EXPECT_EQ(le::readU32(bytes.data() + 139), 28u);
    // The block's content starts at 134 + 20 = 154 and holds two 32-bit values, the messages first
    // and the bytes after them.
    EXPECT_EQ(le::readU32(bytes.data() + 154), kCreditMessages);
    EXPECT_EQ(le::readU32(bytes.data() + 158), kCreditBytes);
}

}  // namespace

// CTL_CONNECT only asks. The agent becomes connected when a CTL_CONNECT_READY arrives, as a later
// test shows, so answering the question must leave isConnected() false.
TEST_F(AgentTest, ConnectIsAnsweredWithTheOwnListAndVersionAndChangesNoState) {
    fromPeer(messageBytes(CTL_CONNECT));
    ASSERT_EQ(channel->sent().size(), 1u);
    expectConnectReply(channel->sent()[0].bytes, CTL_CONNECT_READY);
    EXPECT_FALSE(channel->sent()[0].logCollection);
    EXPECT_FALSE(agent->isConnected());
}

// Each row sends one message to an agent that is not connected and names the one log line it must
// cause, at which level, and the size of the answer if there is one.
TEST_F(AgentTest, MessagesThatAreNotUnderstood) {
    struct Case {
        const char* what;
        Bytes bytes;
        int level;
        std::string line;
        std::size_t answerSize;  // 0: no answer
        // Looked for as a part of the log, not as a whole line, because the dump of the 40-byte
        // case is given only by its first ten bytes. Rows that leave it out skip the check.
        std::string alsoLogged = {};
    };
    const Case cases[] = {
        {"unknown code", messageBytes(13), LOG_ERROR, "hvda - Message is not supported, type: 13", 44},
        {"code 8", messageBytes(8), LOG_WARNING, "hvda - Unknown ctrlOp code received '8'", 0},
        {"three loose bytes", Bytes{1, 2, 3}, LOG_ERROR, "hvda - Message broken and cannot be processed", 0,
         "HEX DATA ( 3 bytes  ): 1 2 3 "},
        {"two messages in one", [] {
             // Two complete messages in one delivery. The first states a length of 0x14 = 20 while
             // 40 bytes arrived, and the agent rejects the whole delivery instead of taking the
             // first message and leaving the rest.
             Bytes two = messageBytes(CTL_NOOP);
             Bytes second = messageBytes(CTL_NOOP);
             two.insert(two.end(), second.begin(), second.end());
             return two;
         }(), LOG_ERROR, "hvda - Message broken and cannot be processed", 0,
         "HEX DATA ( 40 bytes  ): cb cb 0 0 0 14 0 0 0 0"},
        {"create without details", messageBytes(CTL_S_CREATE, [](VCMessage& m) { m.setStreamName("Media1"); }),
         LOG_ERROR, "hvda - CTL_S_CREATE without stream details. Broken protocol!", 0},
        {"created without details", messageBytes(CTL_S_CREATED), LOG_ERROR,
         "hvda - Stream details not provided. Broken protocol!", 0},
        {"route without details", messageBytes(CTL_S_ROUTE), LOG_ERROR,
         "hvda - Message routing not possible - destination not specified", 0},
        {"error without details", messageBytes(CTL_S_ERROR), LOG_ERROR,
         "hvda - Remote agent communicated a Stream related error, without specifying the Stream", 0},
        {"error with details", streamMessage(CTL_S_ERROR, "Media1", 0, 64), LOG_ERROR,
         "hvda - Remote agent communicated an error in Media1", 0},
        {"create of a direction that is neither", streamMessage(CTL_S_CREATE, "Media1xxxxxxxxxx", 7, 1024), LOG_ERROR,
         "hvda - Failed to Create Stream.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records are emptied for each row, so that the exact count of 1 and the empty answer
        // list speak of this row alone. The checks below do not wait, so they rely on fromPeer
        // returning only after the message has been handled.
        channel->clearSent();
        log.clear();
        fromPeer(c.bytes);
        EXPECT_EQ(log.countExact(c.level, c.line), 1u);
        if (!c.alsoLogged.empty()) {
            EXPECT_TRUE(log.contains(c.alsoLogged));
        }
        auto sent = channel->sent();
        if (c.answerSize == 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            // This ends the whole test, not just the row, because sent[0] must not be read when
            // nothing was sent.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].bytes.size(), c.answerSize);
            VCMessage answer = parse(sent[0].bytes);
            EXPECT_EQ(answer.getType(), CTL_MESSAGE_TYPE_NOTSUPPORTED);
            // The 13 belongs to the "unknown code" row, the only one with an answer. Another
            // answered row would need its own expected code in the table.
            EXPECT_EQ(answer.getUnsupportedMessageType(), 13);
        }
    }
    EXPECT_FALSE(agent->isConnected());
}

TEST_F(AgentTest, NullDataGivesOneErrorLineAndNothingElse) {
    log.clear();
    channel->injectNull();
    // The data is handled apart from the injection. Without a completed drain, the check that
    // nothing was sent could pass simply because nothing had happened yet.
    ASSERT_TRUE(channel->drain());
    std::vector<std::string> notable;  // everything above the debug level
    for (const auto& line : log.lines()) {
        // More detailed levels have higher numbers, so this keeps info, warnings and errors.
        // Comparing the whole list afterwards makes an extra line fail the test as well as a
        // missing one.
        if (line.level <= Nyx::nyxlogger::LOG_INFO) notable.push_back(line.message);
    }
    EXPECT_EQ(notable, std::vector<std::string>{
                           "hvda - NULL message received. Probably pre-MRT7320 protocol on the other side [DE18836]"});
    EXPECT_TRUE(channel->sent().empty());
}

// The version and stream list are optional in the handshake: their absence is logged and the
// version stays empty, but the state still changes, the peer gets CTL_CONNECTED and the clients
// get ChannelUp.
TEST_F(AgentTest, ConnectReadyWithoutBlocksStillConnectsAndIsAnswered) {
    fromPeer(messageBytes(CTL_CONNECT_READY));
    EXPECT_TRUE(agent->isConnected());
    EXPECT_EQ(agent->getPeerVersion(), "");
    EXPECT_TRUE(log.contains("hvda - No peer virtual channel version"));
    EXPECT_TRUE(log.contains("hvda - Receive Peer Supported Streams is empty"));
    ASSERT_EQ(sentWith(CTL_CONNECTED).size(), 1u);
    expectConnectReply(channel->sent().back().bytes, CTL_CONNECTED);
    EXPECT_TRUE(notifications.waitFor({"ChannelUp"}));
    // Without a known peer list no "InvalidStreams" goes out.
    notifications.info().requestInvalidStreams();
    // The 21 is the length of "RequestInvalidStreams". Waiting for this line shows that the
    // request has reached the agent before the zero count below is taken.
    EXPECT_TRUE(log.waitFor("onNewMessageReceived: 21:RequestInvalidStreams,"));
    EXPECT_EQ(notifications.count({"InvalidStreams", "LogCollection-Media-"}), 0u);
}

TEST_F(AgentTest, AvailabilityDrivesTheConnectRequest) {
    channel->setAvailable(true);
    ASSERT_TRUE(channel->drain());
    EXPECT_EQ(sentCodes(), std::vector<uint8_t>{CTL_CONNECT});
    EXPECT_EQ(channel->sent()[0].bytes.size(), 20u);
    channel->setAvailable(true);  // again, still not connected: asked again
    ASSERT_TRUE(channel->drain());
    EXPECT_EQ(sentCodes(), (std::vector<uint8_t>{CTL_CONNECT, CTL_CONNECT}));
    // The repeated report is logged as no change, yet it still sends a second CTL_CONNECT. What
    // suppresses the request is being connected, not an unchanged availability.
    EXPECT_EQ(log.countExact(LOG_WARNING, "hvda - Availability didn't actually change"), 1u);

    connect();
    channel->clearSent();
    channel->setAvailable(true);  // connected: nothing
    ASSERT_TRUE(channel->drain());
    EXPECT_TRUE(channel->sent().empty());
}

TEST_F(AgentTest, UnavailableBeforeAnyConnectionTellsTheClientsChannelDown) {
    channel->setAvailable(false);
    ASSERT_TRUE(channel->drain());
    EXPECT_TRUE(log.contains("hvda - Virtual Channel is not available"));
    EXPECT_TRUE(log.contains("hvda - Virtual Channel Agents are disconnected"));
    EXPECT_TRUE(notifications.waitFor({"ChannelDown"}));
    // Not previously connected: the next connection announces no stream twice.
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    connect();
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 1));
    // Absence can only be shown for a limited time: after the first announcement the test allows
    // 300 ms for a second one. This wait runs its full length whenever the test passes.
    EXPECT_FALSE(waitSentCount(CTL_S_CREATE, 2, std::chrono::milliseconds(300)));
}

TEST_F(AgentTest, ReconnectionAnnouncesEveryStreamAgainAndOwesChannelUpAgain) {
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    ASSERT_TRUE(agent->OpenStream("Basic2xxxxxxxxxx", 2048));
    connect();
    ASSERT_TRUE(notifications.waitFor({"ChannelUp"}));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));

    fromPeer(messageBytes(CTL_DISCONNECT));
    EXPECT_FALSE(agent->isConnected());
    ASSERT_TRUE(notifications.waitFor({"ChannelDown"}));
    // Without this the two announcements of the first connection would already satisfy the wait
    // for two below, and the reconnection would not be tested.
    channel->clearSent();

    connect();
    // Notifications are not cleared in between, so the count runs over both connections and the
    // second ChannelUp is number 2.
    ASSERT_TRUE(notifications.waitFor({"ChannelUp"}, 2));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    // Keyed by name because the order of the announcements is not part of what is tested.
    std::map<std::string, std::pair<uint32_t, uint32_t>> announced;
    for (const VCMessage& m : sentWith(CTL_S_CREATE)) {
        announced[m.getStreamName()] = {m.getStreamType(), m.getStreamSize()};
    }
    // Types are given from the agent's side: CreateStream makes a stream the agent writes,
    // OpenStream one it reads.
    EXPECT_EQ(announced, (std::map<std::string, std::pair<uint32_t, uint32_t>>{
                             {"Basic2xxxxxxxxxx", {STREAM_READ, 2048}}, {"Media1xxxxxxxxxx", {STREAM_WRITE, 4096}}}));
}

TEST_F(AgentTest, StreamCreateOfAnExistingStreamIsConfirmedWithTheLocalDetails) {
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    connect();
    channel->clearSent();
    // Each side names the direction from its own point of view, so the peer's STREAM_READ fits the
    // local STREAM_WRITE. The size 999 differs from the local 4096 on purpose, to show that the
    // confirmation carries the local value and not an echo.
    fromPeer(streamMessage(CTL_S_CREATE, "Media1xxxxxxxxxx", STREAM_READ, 999));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATED, 1));
    VCMessage confirmation = sentWith(CTL_S_CREATED)[0];
    EXPECT_EQ(confirmation.getStreamName(), "Media1xxxxxxxxxx");
    EXPECT_EQ(confirmation.getStreamType(), static_cast<uint32_t>(STREAM_WRITE));
    EXPECT_EQ(confirmation.getStreamSize(), 4096u);
    // The clients are told their own direction: the agent writes this stream, so they read it.
    EXPECT_TRUE(notifications.waitFor({"StreamUp", "Media1xxxxxxxxxx READ"}));
}

TEST_F(AgentTest, StreamCreatedForAnUnknownStreamIsAnsweredWithAnError) {
    connect();
    channel->clearSent();
    fromPeer(streamMessage(CTL_S_CREATED, "Nowhere", STREAM_READ, 777));
    EXPECT_TRUE(log.contains("hvda - Stream 'Nowhere' doesn't exist locally."));
    ASSERT_TRUE(waitSentCount(CTL_S_ERROR, 1));
    VCMessage error = sentWith(CTL_S_ERROR)[0];
    EXPECT_EQ(error.getStreamName(), "Nowhere");
    // The error turns the direction round, from the peer's READ to WRITE, but returns the size of
    // 777 as it came.
    EXPECT_EQ(error.getStreamType(), static_cast<uint32_t>(STREAM_WRITE));
    EXPECT_EQ(error.getStreamSize(), 777u);
}

TEST_F(AgentTest, PeerCreateOfAnUnknownStreamMakesTheCounterpart) {
    connect();
    channel->clearSent();
    fromPeer(streamMessage(CTL_S_CREATE, "Media9xxxxxxxxxx", STREAM_WRITE, 1024));  // peer writes: we read
    fromPeer(streamMessage(CTL_S_CREATE, "Media8xxxxxxxxxx", STREAM_READ, 2048));   // peer reads: we write
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    std::map<std::string, uint32_t> directions;
    for (const VCMessage& m : sentWith(CTL_S_CREATE)) directions[m.getStreamName()] = m.getStreamType();
    EXPECT_EQ(directions["Media9xxxxxxxxxx"], static_cast<uint32_t>(STREAM_READ));
    EXPECT_EQ(directions["Media8xxxxxxxxxx"], static_cast<uint32_t>(STREAM_WRITE));
    // A stream that is new to the agent is answered with the agent's own CTL_S_CREATE.
    // CTL_S_CREATED is the answer for a stream it already had.
    EXPECT_TRUE(sentWith(CTL_S_CREATED).empty());
}

TEST_F(AgentTest, RouteWithoutDataForAnExistingStreamIsRefused) {
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    connect();
    // The announcement must be out before the list is cleared. If it came later, it would break
    // the check that nothing was sent.
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 1));
    channel->clearSent();
    // This message has the stream's details but no data block, and the route is refused although
    // name, direction and size fit the existing stream.
    fromPeer(streamMessage(CTL_S_ROUTE, "Media1xxxxxxxxxx", STREAM_READ, 4096));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Route msssage is invalid."), 1u);
    // No message is expected to carry the code 0xFF, so this wait lasts its full 100 ms and serves
    // as a pause in which a wrong answer could still show up.
    EXPECT_FALSE(waitSentCount(0xFF, 1, std::chrono::milliseconds(100)));
    EXPECT_TRUE(channel->sent().empty());
}

TEST_F(AgentTest, HostileStreamRequestsFromThePeerAreRefused) {
    connect();
    channel->clearSent();
    struct Case {
        std::string name;
        uint32_t size;
    } cases[] = {
        {"Zero", 0},
        {"Huge", 0xFFFFFFFFu},
        {veltro::names::infoInputRegionName("Unknown"), 1024},  // the agent's own INFO input region
        {"", 1024},
        {std::string(300, 'x'), 1024},
        {"bad/name", 1024},
    };
    // Every row asks twice, once by creation and once by a route that would create the stream on
    // the way. Six rows make the 12 refusals counted below, so a new row raises that number by 2.
    // The log is not cleared inside the loop for this reason.
    for (const auto& c : cases) {
        fromPeer(streamMessage(CTL_S_CREATE, c.name, STREAM_READ, c.size));
        fromPeer(routeMessage(c.name, STREAM_READ, c.size, "payload"));
    }
    EXPECT_EQ(agent->findStream("Zero"), nullptr);
    EXPECT_EQ(agent->findStream("Huge"), nullptr);
    EXPECT_EQ(agent->findStream(veltro::names::infoInputRegionName("Unknown")), nullptr);
    EXPECT_EQ(agent->findStream(""), nullptr);
    // Each request is refused: as a failed creation, or by its name.
    EXPECT_EQ(log.count("Stream creation failed") + log.count(" refused: "), 12u);
    // A refused request costs the peer only that request, not the connection.
    EXPECT_TRUE(agent->isConnected());
}

TEST_F(AgentTest, RouteToAnUnknownStreamMakesItOrAnswersWithAnError) {
    connect();
    channel->clearSent();
    // A stream that can be made: made for writing, announced, and the payload
    // waits in it for the client.
    fromPeer(routeMessage("Media7xxxxxxxxxx", STREAM_READ, 512, "first payload"));
    auto stream = agent->findStream("Media7xxxxxxxxxx");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->type, STREAM_WRITE);
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 1));
    // Declared before the reader, whose callback refers to it, so that it is destroyed after the
    // reader.
    Received received;
    veltro::client::StreamReader reader("Media7xxxxxxxxxx", 512, [&](const std::string& m) { received.add(m); });
    ASSERT_TRUE(reader.valid());
    // The payload was routed before any client read the stream. This confirmation starts the
    // agent's writer, which then delivers what was waiting.
    fromPeer(streamMessage(CTL_S_CREATED, "Media7xxxxxxxxxx", STREAM_READ, 512));
    ASSERT_TRUE(received.waitCount(1));
    EXPECT_EQ(received.all(), std::vector<std::string>{"first payload"});
    // One that cannot: CTL_S_ERROR with the opposite direction and the size.
    fromPeer(routeMessage("Zero", STREAM_READ, 0, "lost"));
    ASSERT_TRUE(waitSentCount(CTL_S_ERROR, 1));
    const VCMessage error = sentWith(CTL_S_ERROR)[0];
    EXPECT_EQ(error.getStreamName(), "Zero");
    EXPECT_EQ(error.getStreamType(), static_cast<uint32_t>(STREAM_WRITE));
    EXPECT_EQ(error.getStreamSize(), 0u);
    EXPECT_EQ(agent->findStream("Zero"), nullptr);
}

TEST_F(AgentTest, AConfirmationTwiceStartsOneWriterAndTellsTheClientsTwice) {
    connect();
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 1024));
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 1024));
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 1024));
    EXPECT_TRUE(notifications.waitFor({"StreamUp", "Media1xxxxxxxxxx READ"}, 2));
    // The second confirmation finds the writer already running and leaves it with a warning, while
    // the clients are still told StreamUp again.
    EXPECT_EQ(log.countExact(LOG_WARNING, "hvda - Stream 'Media1xxxxxxxxxx' is already being processed. "), 1u);
    // The writer thread logs its start on its own time, the notifications
    // may come first.
    ASSERT_TRUE(log.waitFor("hvda - ProcessingThread( Media1xxxxxxxxxx )"));
    EXPECT_EQ(log.count("hvda - ProcessingThread( Media1xxxxxxxxxx )"), 1u);
}

TEST_F(AgentTest, ConnectReadyWhileConnectedAnnouncesEveryStreamAgainWithoutChannelUp) {
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    ASSERT_TRUE(agent->OpenStream("Basic2xxxxxxxxxx", 2048));
    connect();
    ASSERT_TRUE(notifications.waitFor({"ChannelUp"}));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    // Cleared so that the counts below hold only what the second handshake causes.
    channel->clearSent();
    connect();
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    ASSERT_TRUE(waitSentCount(CTL_CONNECTED, 1));
    // What the second connection told the clients has been written, and no
    // ChannelUp was among it.
    const std::string infoLine = "stream name=" + veltro::names::infoOutputRegionName("Unknown") + " ";
    // The search for the pending count begins at the INFO output's line and must hit before that
    // line ends. If this stream still had 3 pending and the next one 0, the hit would lie behind
    // the line break and the wait would go on. If nothing is found, both positions are npos and
    // the comparison is false too.
    ASSERT_TRUE(waitUntil([&] {
        const std::string text = agent->statisticsText();
        const std::size_t at = text.find(infoLine);
        return at != std::string::npos && text.find(" pending_messages=0 ", at) < text.find('\n', at);
    }));
    EXPECT_FALSE(notifications.waitFor({"ChannelUp"}, 2, std::chrono::milliseconds(500)));
}

TEST_F(AgentTest, ChannelShutdownDisconnectsAConnectedAgentOnly) {
    // Not connected yet, so this call must do nothing. The count of 1 at the end covers both
    // shutdowns.
    agent->OnVirtualChannelShutdown();
    EXPECT_FALSE(log.contains("hvda - setting disconnect"));
    connect();
    ASSERT_TRUE(notifications.waitFor({"ChannelUp"}));
    agent->OnVirtualChannelShutdown();
    EXPECT_FALSE(agent->isConnected());
    EXPECT_TRUE(notifications.waitFor({"ChannelDown"}));
    EXPECT_EQ(log.count("hvda - setting disconnect"), 1u);
}

// A stream's kind is looked for in its name without the last 10 characters;
// a kind the peer lacks makes the agent tell its clients which of its own
// kinds the peer lacks.
TEST_F(AgentTest, AStreamOfAKindThePeerLacksIsToldAsInvalidStreams) {
    fromPeer(messageBytes(CTL_CONNECT_READY, [](VCMessage& m) {
        m.setSupportedStreams("Basic-");
        m.setVersion("2.0.0.1");
    }));
    // The agent's own kinds without "Basic", the only one in the peer's list.
    const std::vector<std::string> invalid{"InvalidStreams", "Generic-GenericUnReliable-LogCollection-Media-StringCipher-"};
    ASSERT_TRUE(notifications.waitFor(invalid));  // on connection
    struct Case {
        const char* name;
        bool supported;
    } cases[] = {
        {"BasicMedia567890", true},   // "Media" only in the cut part
        {"MediaBasic567890", false},  // "Basic" only in the cut part
        {"Basic", true},              // shorter than the cut: the whole name
    };
    // The connection itself has already told the clients once. Over the three rows the expected
    // count is 1, 2, 2.
    std::size_t told = 1;
    // Cutting 10 characters from the 16 of the first name leaves "BasicM", which contains the
    // peer's kind. The second name leaves "MediaB", which does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(agent->CreateStream(c.name, 64));
        fromPeer(streamMessage(CTL_S_CREATED, c.name, STREAM_READ, 64));
        ASSERT_TRUE(notifications.waitFor({"StreamUp", std::string(c.name) + " READ"}));
        if (!c.supported) ++told;
        // The count is read as soon as StreamUp has arrived, so the test relies on InvalidStreams
        // being told before StreamUp.
        EXPECT_EQ(notifications.count(invalid), told);
    }
}

TEST_F(AgentTest, LogFlushIsPassedOn) {
    fromPeer(messageBytes(CTL_LOGFLUSH));
    EXPECT_TRUE(log.contains("hvda - Received CTL_LOGFLUSH."));
    notifications.info().flushLog();
    // The two directions are separate: the peer's flush is logged by the agent, a client's flush
    // goes to the peer as a bare 20-byte message. The code is at offset 4, and the emptiness check
    // must come first because back() needs an element.
    ASSERT_TRUE(channel->waitSent([](const auto& sent) { return !sent.empty() && sent.back().bytes[4] == CTL_LOGFLUSH; }));
    EXPECT_EQ(channel->sent().back().bytes.size(), 20u);
}

TEST_F(AgentTest, ADyingAgentTakesPartInNoHandshake) {
    // A writer stuck on a region nobody reads keeps the destruction busy for a
    // moment, while the peer's handshake arrives.
    connect();
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 64));
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 64));
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 64, "fills the region"));
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 64, "waits for a reader"));
    // Destruction may begin only once the writer is known to be stuck. Otherwise it could finish
    // before the handshake arrives.
    ASSERT_TRUE(log.waitFor("Bytes not delivered in stream: Media1xxxxxxxxxx", std::chrono::milliseconds(8000)));
    // The handshake has to come from a second thread, since destroyAgent() below occupies this
    // one. A failed ASSERT inside leaves only the lambda, so the join still works.
    std::thread peer([&] {
        ASSERT_TRUE(log.waitFor("hvda - Signal processing threads to stop"));
        // Drops the replies from connect() at the start, which would otherwise be taken for
        // answers of the dying agent.
        channel->clearSent();
        channel->inject(messageBytes(CTL_CONNECT));
        channel->inject(messageBytes(CTL_CONNECT_READY));
    });
    destroyAgent();
    // Joined before the checks, so that both messages have been injected, and before the thread
    // object goes out of scope, which would end the program if it were still joinable.
    peer.join();
    EXPECT_TRUE(sentWith(CTL_CONNECT_READY).empty());
    EXPECT_TRUE(sentWith(CTL_CONNECTED).empty());
    // Shows that a handshake message did reach the agent and was ignored, so the empty answer
    // lists do not merely mean that none arrived.
    EXPECT_TRUE(log.contains("hvda - Agent is terminating. Handshake message ignored, type: 3"));
}
