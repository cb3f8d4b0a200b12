// The agent's streams, data path, INFO notifications and requests, bounds and
// tear-down, driven through its public operations with real regions and a
// client on the other side of them.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "AgentFixture.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "vc_agent/VCMessageFormat.h"

using namespace veltro::test;
using namespace VirtualChannelAgent;
using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_INFO;

namespace {

// The agent under test runs inside the test process, so the test's own id is the one the agent
// reports. It is decimal text because notifications carry their fields as strings.
std::string pid() { return std::to_string(ZEDUzirevizuVovuvi::ProcessUtils::getCurrentProcessId()); }

}  // namespace

// Checks the state before any handshake. The lookups use names that differ only in case or by a
// trailing blank, and both must miss: stream names match exactly.
TEST_F(AgentTest, ANewAgentHasItsCatalogueAndItsInfoStreamAndTellsItsProcessId) {
    EXPECT_EQ(agent->getSupportedStreams(),
              (std::set<std::string>{"Basic", "Generic", "GenericUnReliable", "LogCollection", "Media", "StringCipher"}));
    EXPECT_EQ(agent->supportedStreamsText(), kOwnStreamList);
    // The one stream is the INFO output stream, which a new agent has before anyone asks for a
    // stream. Later counts in these tests include it.
    EXPECT_EQ(agent->streamCount(), 1u);
    ASSERT_NE(agent->findStream(veltro::names::infoOutputRegionName("Unknown")), nullptr);
    EXPECT_EQ(agent->findStream("unknown_Info_VC2STREAM"), nullptr);
    EXPECT_EQ(agent->findStream("Unknown_Info_VC2STREAM "), nullptr);
    // This notification travels through the region to the client, so it is waited for. Once it has
    // arrived, the check below shows that the agent was up and still had not started its thread
    // for stream messages.
    EXPECT_TRUE(notifications.waitFor({"VCProcessId", pid()}));
    EXPECT_FALSE(agent->isConnected());
    EXPECT_FALSE(log.contains("SendMessageToChannelAboutStreamThread started."));
    EXPECT_EQ(agent->getHvdClientInfoManager(), agent->getHvdClientInfoManager());
}

// One side's read is the other's write, so 0 and 1 swap in `oppositeDirection`. A received value
// that is neither, here 7, becomes STREAM_NONE in both conversions, and `directionName(2)` gives
// an empty string, not null.
TEST(Directions, ConversionsOfReceivedValues) {
    EXPECT_EQ(directionFromValue(0), STREAM_READ);
    EXPECT_EQ(oppositeDirection(0), STREAM_WRITE);
    EXPECT_EQ(directionFromValue(1), STREAM_WRITE);
    EXPECT_EQ(oppositeDirection(1), STREAM_READ);
    EXPECT_EQ(directionFromValue(7), STREAM_NONE);
    EXPECT_EQ(oppositeDirection(7), STREAM_NONE);
    EXPECT_STREQ(directionName(2), "");
}

TEST_F(AgentTest, StreamRequestsCreateAnnounceOrRefuse) {
    struct Case {
        const char* what;
        std::function<bool()> request;
        bool result;
        const char* errorLine;  // nullptr: none
    };
    // The cases share one agent and depend on their order: the third and fourth ask again for the
    // stream that the first made. A repeated request succeeds even with another size or direction,
    // because the existing stream is kept as it is.
    const Case cases[] = {
        {"create", [&] { return agent->CreateStream("Media1xxxxxxxxxx", 4096); }, true, nullptr},
        {"open", [&] { return agent->OpenStream("Basic1xxxxxxxxxx", 2048); }, true, nullptr},
        {"create again, other size", [&] { return agent->CreateStream("Media1xxxxxxxxxx", 1); }, true, nullptr},
        {"open of a written stream", [&] { return agent->OpenStream("Media1xxxxxxxxxx", 8); }, true, nullptr},
        {"the INFO output stream",
         [&] { return agent->CreateStream(veltro::names::infoOutputRegionName("Unknown"), 4096); }, false,
         "hvda - It's only possible to subscribe to INFO Stream: "},
        {"size 0", [&] { return agent->CreateStream("Zero", 0); }, false, "hvda - Stream creation failed"},
        {"size above the region maximum", [&] { return agent->OpenStream("Big", 0x7FFFFFFF); }, false,
         "hvda - Stream creation failed"},
    };
    // The log is cleared before each case, so an error line counted here comes from this request
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_EQ(c.request(), c.result);
        if (c.errorLine != nullptr) {
            EXPECT_EQ(log.countExact(LOG_ERROR, c.errorLine), 1u);
        }
    }
    // Three streams are the INFO stream, Media1 and Basic1. The refused requests leave no
    // half-made stream behind.
    EXPECT_EQ(agent->streamCount(), 3u);
    // A request for a stream whose announcement still waits queues none: two
    // wait while not connected and leave on connection, each with the
    // stream's first direction and size; once sent, a request announces the
    // stream again.
    EXPECT_EQ(agent->aboutStreamQueueSize(), 2u);
    // Until now the agent was not connected, so the announcements could only pile up. The
    // connection releases them, and waiting for both before the next request makes sure that
    // Media1 is no longer queued when it is asked for again.
    connect();
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    EXPECT_TRUE(agent->OpenStream("Media1xxxxxxxxxx", 8));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 3));
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> announced;
    for (const VCMessage& m : sentWith(CTL_S_CREATE)) announced.emplace_back(m.getStreamName(), m.getStreamType(), m.getStreamSize());
    using T = std::tuple<std::string, uint32_t, uint32_t>;
    // Type 1 stands for a created stream and 0 for an opened one. The last request opened Media1
    // with size 8, yet the third announcement still says 1 and 4096, the values the stream was
    // made with.
    EXPECT_EQ(announced, (std::vector<T>{T{"Media1xxxxxxxxxx", 1, 4096}, T{"Basic1xxxxxxxxxx", 0, 2048},
                                         T{"Media1xxxxxxxxxx", 1, 4096}}));
    // The exact bytes of the first announcement.
    const auto sent = channel->sent();
    // The operation code is the byte at index 4 of a message. The search skips whatever the agent
    // sent before its first announcement.
    const auto first = std::find_if(sent.begin(), sent.end(), [](const auto& s) { return s.bytes[4] == CTL_S_CREATE; });
    ASSERT_NE(first, sent.end());
    EXPECT_EQ(first->bytes, streamMessage(CTL_S_CREATE, "Media1xxxxxxxxxx", 1, 4096));
}

TEST_F(AgentTest, TheNumberOfStreamsIsBounded) {
    // The count starts at 1 because the INFO stream already takes a place: `kMaxStreams` - 1 more
    // requests fill the agent exactly to its bound, and the next new name is refused.
    for (std::size_t i = 1; i < kMaxStreams; ++i) ASSERT_TRUE(agent->OpenStream("S" + std::to_string(i), 64)) << i;
    log.clear();
    EXPECT_FALSE(agent->OpenStream("OneTooMany", 64));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Stream creation failed"), 1u);
    EXPECT_TRUE(agent->OpenStream("S1", 64));  // an existing one is still announced
}

// Follows one announcement through its whole life: sent, sent again for want of an answer, then
// left alone once the peer has confirmed it.
TEST_F(AgentTest, UnconfirmedStreamsAreAnnouncedAgainUntilConfirmed) {
    connect();
    // Taken before the stream is created, so the wait derived from it cannot reach past the
    // earliest moment of the repeat. If creating and sending took 20 ms, the wait for a second
    // announcement lasts about 2980 ms of the 3000.
    const auto created = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 1));
    // Announced again 3000 to 3500 ms later (the checker looks every 500 ms),
    // never before.
    const auto early = created + std::chrono::milliseconds(kReannounceAfterMs) - std::chrono::steady_clock::now();
    // The wait must run out: a second announcement within this time would be too early.
    EXPECT_FALSE(waitSentCount(CTL_S_CREATE, 2, std::chrono::duration_cast<std::chrono::milliseconds>(early)));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2, std::chrono::milliseconds(3000)));
    EXPECT_TRUE(log.contains("hvda - retry to create stream: Media1xxxxxxxxxx"));
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 4096));
    ASSERT_TRUE(notifications.waitFor({"StreamUp", "Media1xxxxxxxxxx READ"}));
    // `waitSentCount` counts what the channel has kept, so the two announcements already seen must
    // go first. The 4000 ms that follow are longer than the 3500 ms a repeat can take, so silence
    // means that the repeats have ended.
    channel->clearSent();
    EXPECT_FALSE(waitSentCount(CTL_S_CREATE, 1, std::chrono::milliseconds(4000)));
}

// The client asks for the stream over INFO and the agent makes it on its own time, so the test
// waits for the stream to exist before it attaches a reader. The reader is in place before the
// connection, and nothing routed can be missed.
TEST_F(AgentTest, PayloadsFromThePeerReachTheClientInOrderOnceTheStreamStarts) {
    ASSERT_TRUE(notifications.info().createStream("Media1xxxxxxxxxx", 1024));
    ASSERT_TRUE(waitUntil([&] { return agent->findStream("Media1xxxxxxxxxx") != nullptr; }));
    Received received;
    veltro::client::StreamReader reader("Media1xxxxxxxxxx", 1024, [&](const std::string& m) { received.add(m); });
    ASSERT_TRUE(reader.valid());
    connect();
    // Routed before the stream is started: they wait in its queue.
    const std::string big(5000, 'b');  // five chunks of the 1 KiB region
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 1024, "first"));
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 1024, big));
    // The confirmation starts the stream and lets the two waiting payloads go. The third is routed
    // after it, so the test covers the passage from queued to running without a change of order.
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 1024));
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 1024, "third"));
    ASSERT_TRUE(received.waitCount(3));
    // The 5000 bytes come back as one message: the reader joins the chunks again before it calls
    // its handler.
    EXPECT_EQ(received.all(), (std::vector<std::string>{"first", big, "third"}));
}

// The opposite way: a client writes into the regions, and the agent reads them and sends each
// message to the peer as a CTL_S_ROUTE.
TEST_F(AgentTest, ClientDataIsRoutedToThePeerAsItArrives) {
    connect();
    ASSERT_TRUE(notifications.info().openStream("LogCollection01xx", 2048));
    ASSERT_TRUE(notifications.info().openStream("Generic1xxxxxxxxx", 2048));
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, 2));
    fromPeer(streamMessage(CTL_S_CREATED, "LogCollection01xx", STREAM_WRITE, 2048));
    fromPeer(streamMessage(CTL_S_CREATED, "Generic1xxxxxxxxx", STREAM_WRITE, 2048));
    // `fromPeer` returns once the agent has handled the bytes, so LogCollection was confirmed
    // before Generic and waiting for the second stream's notification is enough for both.
    ASSERT_TRUE(notifications.waitFor({"StreamUp", "Generic1xxxxxxxxx WRITE"}));

    veltro::client::StreamWriter logs("LogCollection01xx", 2048);
    veltro::client::StreamWriter generic("Generic1xxxxxxxxx", 2048);
    // Larger than the 2048-byte region, so it crosses in pieces, yet it must leave as a single
    // route message. That is why exactly three are awaited below.
    const std::string large(10000, 'L');
    ASSERT_TRUE(logs.write(large));
    ASSERT_TRUE(generic.write(std::string("g1")));
    ASSERT_TRUE(generic.write(std::string("g2")));
    ASSERT_TRUE(waitSentCount(CTL_S_ROUTE, 3));
    std::vector<std::pair<std::string, bool>> routed;
    for (const auto& sent : channel->sent()) {
        if (sent.bytes[4] != CTL_S_ROUTE) continue;
        VCMessage m = parse(sent.bytes);
        const uint8_t* data = nullptr;
        uint32_t length = m.getRouteData(&data);
        EXPECT_EQ(m.getStreamSize(), 2048u);
        // The peer confirmed WRITE, the client's side of the stream, while the routed message says
        // READ, the agent's side: the agent reads what the client writes.
        EXPECT_EQ(m.getStreamType(), static_cast<uint32_t>(STREAM_READ));
        // The second half of the pair is the channel's mark for log data. Only the LogCollection
        // stream's message may carry it.
        routed.emplace_back(m.getStreamName() + ":" + std::string(reinterpret_cast<const char*>(data), length),
                            sent.logCollection);
    }
    // The two streams have no common order of arrival, so the list is sorted before it is
    // compared.
    std::sort(routed.begin(), routed.end());
    EXPECT_EQ(routed, (std::vector<std::pair<std::string, bool>>{
                          {"Generic1xxxxxxxxx:g1", false}, {"Generic1xxxxxxxxx:g2", false},
                          {"LogCollection01xx:" + large, true}}));
}

TEST_F(AgentTest, TheControlQueueIsBoundedAndDropsTheOldest) {
    // Numbers 0 to 1000 make 1001 messages, which the queue holds without a loss. Nothing leaves
    // it meanwhile, because the agent is not connected.
    for (int i = 0; i < 1001; ++i) agent->SendMessageToChannelAboutStream(CTL_S_ERROR, "q" + std::to_string(i), 0, 1);
    EXPECT_EQ(agent->aboutStreamQueueSize(), 1001u);
    EXPECT_EQ(log.count("Sending buffer to virtual channel full"), 0u);
    // The 1002nd message pushes out q0, so the size stays at 1001 and one line is logged. After
    // the connection the peer therefore gets q1 first and q1001 last.
    agent->SendMessageToChannelAboutStream(CTL_S_ERROR, "q1001", 0, 1);
    EXPECT_EQ(agent->aboutStreamQueueSize(), 1001u);
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Sending buffer to virtual channel full, removing the oldest message to "
                                        "make space for a new one."),
              1u);
    connect();
    ASSERT_TRUE(waitSentCount(CTL_S_ERROR, 1001, std::chrono::milliseconds(15000)));
    EXPECT_EQ(sentWith(CTL_S_ERROR).front().getStreamName(), "q1");
    EXPECT_EQ(sentWith(CTL_S_ERROR).back().getStreamName(), "q1001");
}

// The stream is never confirmed by the peer, so nothing drains its queue and the entries can be
// counted exactly. The payloads are handed to the agent directly, without passing through the
// channel.
TEST_F(AgentTest, AStreamQueueIsBoundedByEntriesAndBytes) {
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 65536));
    auto stream = agent->findStream("Media1xxxxxxxxxx");
    // 0 to 1001 are 1002 payloads, one more than the queue holds. The payload "0" is dropped and
    // "1" becomes the front.
    for (int i = 0; i <= 1001; ++i) {
        const std::string payload = std::to_string(i);
        agent->ProcessRoutableMessage(stream, routeBlock(payload));
    }
    const std::string line =
        "hvda - Sending buffer full, removing the oldest message to make space for a new one, stream name: "
        "Media1xxxxxxxxxx";
    EXPECT_EQ(log.countExact(LOG_ERROR, line), 1u);
    {
        // The stream's mutex guards the queue. The enclosing block releases it before the agent is
        // called again, since those calls change the same queue.
        std::lock_guard lock(stream->mutex);
        EXPECT_EQ(stream->pending.size(), 1001u);
        EXPECT_EQ(stream->pending.front().bytes(), "1");
    }
    // 65 payloads of 1 MiB pass the byte bound: the oldest go, the newest stays.
    log.clear();
    const std::string mebibyte(1u << 20, 'm');
    for (int i = 0; i < 65; ++i) {
        agent->ProcessRoutableMessage(stream, routeBlock(mebibyte));
    }
    std::lock_guard lock(stream->mutex);
    EXPECT_LE(stream->pendingBytes, kPendingByteBound);
    EXPECT_EQ(stream->pending.back().bytes().size(), mebibyte.size());
    // The exact number is left open: the queue still held 1001 small payloads when the large ones
    // came, so both the entry bound and the byte bound cause drops here.
    EXPECT_GE(log.countExact(LOG_ERROR, line), 1u);
}

// Requests that the agent can serve alone work without a peer, while the others are answered with
// the "agent disconnected" line. Malformed requests are logged and have no other effect.
TEST_F(AgentTest, InfoRequestsWhileDisconnected) {
    struct Case {
        std::vector<std::string> request;
        const char* expected;  // a line that must follow, or nullptr
        bool refusedAsDisconnected;
    };
    // A wrong message is logged field by field as length, colon, text and comma: CreateStream has
    // 12 characters, and an empty field shows as "0:". The process id 4294967296 is one more than
    // 32 bits can hold.
    const Case cases[] = {
        {{"RequestNotifyStream", veltro::names::infoOutputRegionName("Unknown")}, nullptr, true},
        {{"RequestInvalidStreams"}, nullptr, true},
        {{"RequestPeerVersion"}, nullptr, true},
        {{"SomethingElse", "x"}, nullptr, true},
        {{"CreateStream", "Media1xxxxxxxxxx", "4096"}, "hvda - CreateStream for writing: Media1xxxxxxxxxx", false},
        {{"OpenStream", "Basic1xxxxxxxxxx", "4096"}, "hvda - OpenStream for reading: Basic1xxxxxxxxxx", false},
        {{"SetHVDClientInfo", pid(), "1"}, "Add hvd client info, client type: 1, pid: ", false},
        {{"RequestVCProcessId"}, "Current process id:", false},
        {{"FlushLog"}, "hvda - sendFlushLogs()", false},
        // Short requests never read a missing field.
        {{"CreateStream", "NoSize"}, "Wrong message: 12:CreateStream,6:NoSize,", false},
        {{"SetHVDClientInfo", "123"}, "Wrong message: ", false},
        // A process id or client type that is not a number registers nothing.
        {{"SetHVDClientInfo", "abc", "1"}, "Wrong message: 16:SetHVDClientInfo,3:abc,1:1,", false},
        {{"SetHVDClientInfo", "0", "1"}, "Wrong message: 16:SetHVDClientInfo,1:0,1:1,", false},
        {{"SetHVDClientInfo", "", "1"}, "Wrong message: 16:SetHVDClientInfo,0:,1:1,", false},
        {{"SetHVDClientInfo", "4294967296", "1"}, "Wrong message: 16:SetHVDClientInfo,10:4294967296,1:1,", false},
        {{"SetHVDClientInfo", "77", "type"}, "Wrong message: 16:SetHVDClientInfo,2:77,4:type,", false},
        {{"RequestNotifyStream"}, "Wrong message: ", false},
        {{"SetLogPath"}, "Wrong message: ", false},
    };
    agent->getHvdClientInfoManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request[0]);
        log.clear();
        ASSERT_TRUE(notifications.info().send(c.request));
        ASSERT_TRUE(log.waitFor("hvda - onNewMessageReceived: "));
        if (c.expected != nullptr) {
            EXPECT_TRUE(log.waitFor(c.expected));
        }
        // A marker request shows that the one before has been handled.
        ASSERT_TRUE(notifications.info().send({"Marker"}));
        // The marker is an unknown request and earns one "agent disconnected" line itself. A
        // request refused for the same reason adds its own line, which makes two.
        const std::size_t expected = c.refusedAsDisconnected ? 2u : 1u;
        // Waits for at least the expected number, then compares exactly, so that a surplus line
        // fails too.
        ASSERT_TRUE(waitUntil([&] { return log.countExact(LOG_INFO, "hvda - agent disconnected:") >= expected; }));
        EXPECT_EQ(log.countExact(LOG_INFO, "hvda - agent disconnected:"), expected);
        // `rfind` with position 0 tests only for a prefix. It picks out the malformed requests,
        // none of which may register a client.
        if (c.expected != nullptr && std::string(c.expected).rfind("Wrong message: ", 0) == 0) {
            EXPECT_FALSE(log.contains("Add hvd client info"));
        }
    }
    EXPECT_NE(agent->findStream("Media1xxxxxxxxxx"), nullptr);
    EXPECT_EQ(agent->findStream("NoSize"), nullptr);
}

TEST_F(AgentTest, InfoRequestsWhileConnected) {
    // The peer answers the handshake but sends no stream list, which leaves RequestInvalidStreams
    // below without an answer.
    connect(false);
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    ASSERT_TRUE(agent->CreateStream("Media2xxxxxxxxxx", 4096));
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 4096));
    ASSERT_TRUE(notifications.waitFor({"StreamUp", "Media1xxxxxxxxxx READ"}));
    // Removes the StreamUp that the confirmation caused, so the one awaited later can only be the
    // answer to RequestNotifyStream.
    notifications.clear();

    for (const std::vector<std::string>& request :
         std::vector<std::vector<std::string>>{{"RequestNotifyStream", "Media1xxxxxxxxxx"},
                                               {"RequestNotifyStream", "Media2xxxxxxxxxx"},  // not started
                                               {"RequestNotifyStream", "Nowhere"},
                                               {"RequestPeerVersion"},
                                               {"RequestInvalidStreams"},  // the peer sent no list
                                               {"Unknown"}}) {
        ASSERT_TRUE(notifications.info().send(request));
    }
    ASSERT_TRUE(notifications.waitFor({"StreamUp", "Media1xxxxxxxxxx READ"}));
    ASSERT_TRUE(notifications.waitFor({"ChannelVersion", "2.0.0.1", "1.0.0.326"}));
    // Requests are handled in order, so this answer shows that the six before it are done. Only
    // three notifications may exist by then: StreamUp for Media1, the versions and this process
    // id. Media2, Nowhere, the missing list and the unknown request yield none.
    ASSERT_TRUE(notifications.info().send({"RequestVCProcessId"}));
    ASSERT_TRUE(notifications.waitFor({"VCProcessId", pid()}));
    EXPECT_EQ(notifications.all().size(), 3u);
    EXPECT_FALSE(log.contains("agent disconnected:"));
}

TEST_F(AgentTest, SetLogPathMovesTheLogOnceAndKeepsItWhereItIsOnFailure) {
    TempDir dir;
    ASSERT_TRUE(notifications.info().setLogPath(dir.path()));
    const std::string file = dir.path() + "/VirtualChannelLog/VirtualChannel.log";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));
    // The agent is not connected, and this line comes once the log path has been dealt with. The
    // test uses it as the sign that the request is finished.
    ASSERT_TRUE(log.waitFor("hvda - agent disconnected:"));
    log.clear();
    // The trailing slash must not make this look like a new directory: no line about the log
    // directory may follow.
    ASSERT_TRUE(notifications.info().setLogPath(dir.path() + "/"));  // the same directory
    ASSERT_TRUE(log.waitFor("hvda - agent disconnected:"));
    EXPECT_FALSE(log.contains("log directory"));

    // A directory below a file cannot be made.
    const std::string blocked = dir.file("plainfile");
    std::ofstream(blocked) << "x";
    ASSERT_TRUE(notifications.info().setLogPath(blocked));
    ASSERT_TRUE(log.waitFor("Cannot create the log directory, logging stays where it is: " + blocked));
    // The same file, whichever separators the agent joined its path with.
    EXPECT_TRUE(std::filesystem::equivalent(VirtualChannelLogger_getInstance()->path(), file))
        << VirtualChannelLogger_getInstance()->path();
}

// A full disk under the log: its lines and flushes fail, and the agent goes
// on answering, flushing on the peer's request and moving the log away.
TEST_F(AgentTest, AFullDiskUnderTheLogLeavesTheAgentWorking) {
    // Linux's /dev/full can be opened like a file, but each write to it fails for lack of space.
    // Systems without it skip the test.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    TempDir full;
    std::filesystem::create_directories(full.file("VirtualChannelLog"));
    // The link sits exactly where the agent will open its log file, so opening succeeds and only
    // the writing fails.
    std::filesystem::create_symlink("/dev/full", full.file("VirtualChannelLog/VirtualChannel.log"));
    ASSERT_TRUE(notifications.info().setLogPath(full.path()));
    ASSERT_TRUE(log.waitFor("hvda - agent disconnected:"));

    fromPeer(messageBytes(CTL_LOGFLUSH));
    ASSERT_TRUE(log.waitFor("hvda - Received CTL_LOGFLUSH."));
    ASSERT_TRUE(notifications.info().send({"RequestVCProcessId"}));
    ASSERT_TRUE(notifications.waitFor({"VCProcessId", pid()}));

    TempDir roomy;
    log.clear();
    ASSERT_TRUE(notifications.info().setLogPath(roomy.path()));
    ASSERT_TRUE(log.waitFor("hvda - agent disconnected:"));
    const std::string file = roomy.path() + "/VirtualChannelLog/VirtualChannel.log";
    // Finding the line in the new file shows that the logger recovered from the failed writes and
    // that the move comes before the line.
    EXPECT_TRUE(waitUntil([&] { return readFile(file).find("hvda - agent disconnected:") != std::string::npos; }));
}

TEST_F(AgentTest, WriterRetryingARegionNobodyReadsStopsWithTheAgent) {
    connect();
    ASSERT_TRUE(agent->CreateStream("Media1xxxxxxxxxx", 64));
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_READ, 64));
    // Without a reader the first payload stays in the 64-byte region, and the second keeps the
    // writer trying. The log line awaited next shows that the writer is in that state before the
    // agent is destroyed.
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 64, "fills the region"));
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 64, "waits for a reader"));
    ASSERT_TRUE(log.waitFor("Bytes not delivered in stream: Media1xxxxxxxxxx", std::chrono::milliseconds(8000)));
    channel->clearSent();
    log.clear();
    destroyAgent();
    // Checked without a wait: the destructor must not return before the writer thread has logged
    // its exit.
    EXPECT_TRUE(log.contains("hvda - Thread processing 'Media1xxxxxxxxxx' exiting"));
    // Connected: CTL_DISCONNECT went out before any stream was stopped.
    ASSERT_FALSE(channel->sent().empty());
    EXPECT_EQ(channel->sent()[0].bytes, messageBytes(CTL_DISCONNECT));
    auto lines = log.lines();
    // Gives the index of the first line with exactly this text, or the number of lines when there
    // is none. A missing `requestDisconnect` line therefore fails the comparison below.
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == text; }) - lines.begin();
    };
    EXPECT_LT(at("hvda - requestDisconnect()"), at("hvda - Signal processing threads to stop"));
}

// A payload written into a region that no client has attached to yet.
class AccountingTest : public AgentTest {
protected:
    using Stream = Agent::Stream;
    static constexpr const char* kStream = "Media1xxxxxxxxxx";
    // Connects, creates the stream and has the peer confirm it, in that order, so the stream is
    // running on return. It uses EXPECT because GoogleTest's ASSERT macros need a function that
    // returns void; the callers assert the pointer themselves.
    std::shared_ptr<Stream> startWriteStream(uint32_t size) {
        connect();
        EXPECT_TRUE(agent->CreateStream(kStream, size));
        fromPeer(streamMessage(CTL_S_CREATED, kStream, STREAM_READ, size));
        return agent->findStream(kStream);
    }
    // The writer has written all it was given, as far as the region let it.
    static bool writerIdle(Stream& stream) {
        // Both conditions are read under one lock. With two separate reads, a message passing from
        // the queue to the writer in between could be missed and the writer taken for idle.
        std::lock_guard lock(stream.mutex);
        return stream.pending.empty() && !stream.inFlight.active;
    }
};

TEST_F(AccountingTest, APayloadIsOutOnlyOnceAClientTookItHoweverLateTheClientAttaches) {
    auto stream = startWriteStream(64);
    ASSERT_TRUE(stream);
    fromPeer(routeMessage(kStream, STREAM_READ, 64, "before any reader"));
    ASSERT_TRUE(waitUntil([&] { return writerIdle(*stream); }));
    // The writer is done and the payload lies in the region, but it does not count as out until a
    // client has taken it.
    EXPECT_EQ(stream->counters.outMessages.load(), 0u);
    Received received;
    veltro::client::StreamReader reader(kStream, 64, [&](const std::string& m) { received.add(m); });
    ASSERT_TRUE(received.waitCount(1));
    EXPECT_EQ(received.all(), (std::vector<std::string>{"before any reader"}));
    EXPECT_TRUE(waitUntil([&] { return stream->counters.outMessages.load() == 1; }));
}

// A payload that comes after a pause is written into the region by the
// receiving thread when nothing waits; one that comes close after another, or
// while the reader is behind, waits in the queue for the writer thread. With
// a reader that holds its first message, pauses and bursts, and messages
// below and above the region's size, every payload arrives once and in order
// and counts as out once taken.
TEST_F(AccountingTest, PayloadsWrittenAtOnceAndQueuedKeepOneOrder) {
    auto stream = startWriteStream(64);
    ASSERT_TRUE(stream);
    // The gate holds the reader inside its handler at the first message. Once opened it stays
    // open, so later messages pass without waiting.
    std::promise<void> opened;
    const std::shared_future<void> gate = opened.get_future().share();
    Received received;
    veltro::client::StreamReader reader(kStream, 64, [&](const std::string& m) {
        received.add(m);
        gate.wait();
    });
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < 60; ++i) {
        // The leading number makes each payload unique. Number 4 is "4xxxx", 5 bytes; number 10
        // has 10 % 7 == 3 and gets 100 fillers, 102 bytes in all, more than the 64-byte region.
        sent.push_back(std::to_string(i) + std::string(i % 7 == 3 ? 100 : i % 5, 'x'));
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Every fourth after a pause longer than the quiet gap.
        if (i % 4 == 0) std::this_thread::sleep_for(kQuietStreamGap * 3);
        fromPeer(routeMessage(kStream, STREAM_READ, 64, sent[i]));
        if (i == 20) opened.set_value();  // the reader catches up from here
    }
    ASSERT_TRUE(received.waitCount(sent.size()));
    EXPECT_EQ(received.all(), sent);
    EXPECT_TRUE(waitUntil([&] { return stream->counters.outMessages.load() == sent.size(); }))
        << stream->counters.outMessages.load();
    EXPECT_EQ(stream->counters.droppedFor(DropReason::QueueBound) + stream->counters.droppedFor(DropReason::ByteBound),
              0u);
}

TEST_F(AccountingTest, AMessageInFlightCountsInThePendingBudgetAndCanBeGivenUp) {
    // The first agent must be gone before the next is built: assigning the new one directly would
    // construct it while the old one still used the same channel and region names.
    destroyAgent();
    AgentBounds bounds;
    // Room for one message of 1000 bytes but not for two, which would make 2000.
    bounds.pendingBytes = 1500;
    agent = std::make_unique<Agent>(channel.get(), "hvda", bounds);
    auto stream = startWriteStream(64);
    ASSERT_TRUE(stream);
    // Sixteen chunks of a region nobody reads: the first goes in, the rest
    // wait, and the message's bytes stay counted.
    fromPeer(routeMessage(kStream, STREAM_READ, 64, std::string(1000, 'a')));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(stream->mutex);
        return stream->inFlight.active;
    }));
    EXPECT_EQ(agent->pendingBytesInTotal(), 1000u);
    ASSERT_TRUE(log.waitFor("Bytes not delivered in stream: " + std::string(kStream), std::chrono::milliseconds(8000)));
    // The next passes the budget: the one in flight, the oldest, is given up
    // at once, its write cancelled in the middle of a region wait of 2 s,
    // and counted; its bytes count until its writer has let go of them.
    fromPeer(routeMessage(kStream, STREAM_READ, 64, std::string(1000, 'b')));
    // The limit of 1000 ms is shorter than the region wait of 2 s, so this passes only if giving
    // up the message interrupts the wait. The total falls from 2000 to 1000 once the first writer
    // has let go.
    EXPECT_TRUE(waitUntil([&] { return agent->pendingBytesInTotal() == 1000u; }, std::chrono::milliseconds(1000)))
        << agent->pendingBytesInTotal();
    EXPECT_EQ(stream->counters.droppedFor(DropReason::ByteBound), 1u);
    Received received;
    veltro::client::StreamReader reader(kStream, 64, [&](const std::string& m) { received.add(m); });
    ASSERT_TRUE(received.waitCount(1));
    // The chunk of the first message that had already reached the region must not surface, alone
    // or joined to the second message.
    EXPECT_EQ(received.all(), (std::vector<std::string>{std::string(1000, 'b')}));
    EXPECT_TRUE(waitUntil([&] { return stream->counters.outMessages.load() == 1; }));
}

TEST_F(AccountingTest, WhatAStoppingAgentStillHoldsIsCountedAsDropped) {
    auto stream = startWriteStream(64);
    ASSERT_TRUE(stream);
    for (const char* payload : {"in the region", "queued 1", "queued 2"}) {
        fromPeer(routeMessage(kStream, STREAM_READ, 64, payload));
    }
    // Waits until the first payload has left the queue, whether it is still being written or
    // already lies in the region.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(stream->mutex);
        return stream->inFlight.active || stream->pending.size() < 3;
    }));
    destroyAgent();
    // The test's shared pointer keeps the stream and its counters alive after the agent has gone.
    // The books must balance: 3 in, 0 out, 3 dropped, including the payload that lay in the region
    // untaken.
    const StreamStats& c = stream->counters;
    EXPECT_EQ(c.inMessages.load(), 3u);
    EXPECT_EQ(c.outMessages.load(), 0u);
    EXPECT_EQ(c.droppedFor(DropReason::Stopping), 3u);
}

TEST_F(AgentTest, ClientsAreToldChannelDownWhenAConnectedAgentGoes) {
    connect();
    ASSERT_TRUE(notifications.waitFor({"ChannelUp"}));
    destroyAgent();
    EXPECT_TRUE(notifications.waitFor({"ChannelDown"}));
}

TEST_F(AgentTest, DestroyingAnAgentThatNeverConnectedSendsNothing) {
    destroyAgent();
    // The disconnect message is for a connected peer only, so this channel must stay empty.
    EXPECT_TRUE(channel->sent().empty());
    EXPECT_TRUE(log.contains("hvda - Finished releasing resources"));
}

TEST_F(AgentTest, StreamsMoveDataWhileStreamsAreCreatedAndTheAgentGoes) {
    constexpr int kStreams = 4;
    // Payload i of a stream: its number, then filler up to 100 + i % 700 bytes.
    auto payload = [](int i) {
        // The content follows from the number alone, so the check at the end can rebuild it.
        // Payload 0 has 100 bytes, 699 has 799 and 700 has 100 again, so sizes fall on both sides
        // of the 256-byte region.
        std::string text = std::to_string(i) + ":";
        text.resize(100 + i % 700, 'r');
        return text;
    };
    connect();
    std::vector<std::unique_ptr<Received>> received;
    std::vector<std::unique_ptr<veltro::client::StreamReader>> readers;
    for (int s = 0; s < kStreams; ++s) {
        const std::string name = "Media" + std::to_string(s) + "xxxxxxxxxx";
        ASSERT_TRUE(agent->CreateStream(name, 256));
        // Held by pointer so that the address the reader's handler keeps stays valid while the
        // vector grows.
        received.push_back(std::make_unique<Received>());
        Received* into = received.back().get();
        readers.push_back(
            std::make_unique<veltro::client::StreamReader>(name, 256, [into](const std::string& m) { into->add(m); }));
        fromPeer(streamMessage(CTL_S_CREATED, name, STREAM_READ, 256));
    }
    std::atomic<bool> stop{false};
    std::vector<int> routed(kStreams, 0);
    std::thread routes([&] {
        for (int i = 0; !stop.load(); ++i) {
            const int s = i % kStreams;
            // Never so far ahead of the reader that the stream's queue drops
            // the oldest: every payload is to arrive.
            if (routed[s] - static_cast<int>(received[s]->count()) > 200) {
                std::this_thread::yield();
                // `i` still advances, so a stream whose reader lags is passed over and the next
                // one gets its turn.
                continue;
            }
            // Uses `inject` because `fromPeer` waits for the agent to handle the bytes, and this
            // thread goes on while the agent is being destroyed and after.
            channel->inject(routeMessage("Media" + std::to_string(s) + "xxxxxxxxxx", STREAM_READ, 256,
                                         payload(routed[s]++)));
            if (i % 50 == 0) channel->inject(streamMessage(CTL_S_CREATE, "New" + std::to_string(i), STREAM_READ, 128));
        }
    });
    std::thread requests([&] {
        for (int i = 0; !stop.load() && i < 40; ++i) notifications.info().openStream("Req" + std::to_string(i), 128);
    });
    // The INFO stream and the four Media streams make five. More than ten shows that the two
    // threads are creating streams before the tear-down begins, and both still run during it.
    ASSERT_TRUE(waitUntil([&] { return agent->streamCount() > 10; }));
    destroyAgent();
    stop = true;
    routes.join();
    requests.join();
    std::vector<std::size_t> atTearDown;
    // Counted while the readers still exist, with the agent already gone.
    for (auto& r : received) atTearDown.push_back(r->count());
    readers.clear();
    // Each stream delivered its payloads once each, whole and in order, up to
    // the tear-down; the region went with the agent and nothing came after.
    for (int s = 0; s < kStreams; ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        const auto all = received[s]->all();
        EXPECT_GE(all.size(), 1u);
        // `routed` belongs to the routing thread and may be read here only because that thread has
        // been joined.
        EXPECT_LE(all.size(), static_cast<std::size_t>(routed[s]));
        // The one extra allows for a message that a reader was just handing over when the counts
        // were taken.
        EXPECT_LE(all.size(), atTearDown[s] + 1);
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Comparing by position finds a gap, a repeat, a swap or a cut payload alike.
            ASSERT_EQ(all[i], payload(static_cast<int>(i))) << "payload " << i;
        }
    }
}
