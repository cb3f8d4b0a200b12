// What the peer and the clients cannot make the agent do: names that are not
// stream names, the INFO regions of any client type, routes into streams that
// only the clients write, memory beyond the agent's budgets, messages beyond
// the largest, and a handshake that holds up everything else.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "AgentFixture.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/contracts/SharedNames.h"
#include "src/SharedMemory/src/StreamClaim.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "vc_agent/VCMessageFormat.h"

using namespace veltro::test;
using namespace VirtualChannelAgent;
using Nyx::nyxlogger::LOG_ERROR;

namespace {

std::string infoText(const std::vector<std::string>& fields) {
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const auto& field : fields) builder.append(field);
    return builder.msg();
}

std::string ownPid() { return std::to_string(ZEDUzirevizuVovuvi::ProcessUtils::getCurrentProcessId()); }

// The session's named objects, without those of conditions, whose waiters'
// events exist only while someone waits (Windows: "c/<name>/e<value>").
std::vector<std::string> lastingObjectsOnce() {
    std::vector<std::string> objects;
    for (const std::string& name : objectsInSession()) {
        if (name.rfind("c/", 0) != 0) objects.push_back(name);
    }
    std::sort(objects.begin(), objects.end());
    return objects;
}

// Listing the session's objects is not atomic on Windows: an object made or
// removed meanwhile (a waiter's event, which readers of the INFO and
// statistics regions make and drop all the time) can shift the listing, so
// that one entry shows twice or not at all. Read until two listings agree.
std::vector<std::string> lastingObjects() {
    std::vector<std::string> previous = lastingObjectsOnce();
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<std::string> next = lastingObjectsOnce();
        if (next == previous) return next;
        previous = std::move(next);
    }
    return previous;
}

std::size_t errorLines(const LogCapture& log) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.level == LOG_ERROR; }));
}

// Names that no request of the peer or of a client may turn into a stream.
struct RefusedName {
    const char* what;
    std::string name;
    bool printable;  // may appear in a log line
};

std::vector<RefusedName> refusedNames() {
    std::vector<RefusedName> names = {
        {"overlong 'C' after the INFO input's name", "Unknown_Info_STREAM2V\xC1\x83", false},
        {"overlong '/' in a name", "Media\xC0\xAFxxxxxxxxxxx", false},
        {"surrogate", "Media\xED\xA0\x80xxxxxxxxxx", false},
        {"above U+10FFFF", "Media\xF4\x90\x80\x80xxxxxxxxxx", false},
        {"truncated sequence", "Mediaxxxxxxxxxx\xE2\x82", false},
        {"control character", "Media\nxxxxxxxxxx", false},
        {"one character too long", std::string(kMaxRegionNameLength + 1, 'm'), false},
        {"own INFO output, other case", "UNKNOWN_INFO_VC2STREAM", true},
        {"own INFO input, other case", "unknown_info_stream2vc", true},
        {"another client's stream claim", "Own.Roomaly.Media1xxxxxxxxxx", true},
        {"a stream claim, other case", "OWN.Unknown.Media1xxxxxxxxxx", true},
        // On Windows a mapping of this name would squat the launcher's event.
        {"the host's start event",
         veltro::names::agentObjectName(veltro::names::AgentObject::StartEvent, "Unknown")
             .substr(veltro::names::kSessionNamespace.size()),
         true},
        {"the host's object prefix, other case", "018ad6cc-18a5-4ebe-a3b7-ace1c7414f52", true},
    };
    for (const char* client : {"Unknown", "Parlox", "Roomaly", "Sessiva"}) {
        names.push_back({"INFO input", veltro::names::infoInputRegionName(client), true});
        names.push_back({"INFO output", veltro::names::infoOutputRegionName(client), true});
        names.push_back({"statistics snapshot", std::string(client) + "_Info_STATS", true});
    }
    return names;
}

std::string traceOf(const RefusedName& n) { return std::string(n.what) + " (" + std::to_string(n.name.size()) + " bytes)"; }

}  // namespace

class BoundedAgentTest : public AgentTest {
protected:
    void withBounds(uint64_t regionBytes, uint64_t pendingBytes, uint64_t handles = 0) {
        AgentBounds bounds;
        bounds.regionBytes = regionBytes;
        bounds.pendingBytes = pendingBytes;
        bounds.handles = handles;
        withBounds(bounds);
    }
    void withBounds(const AgentBounds& bounds) {
        destroyAgent();
        agent = std::make_unique<Agent>(channel.get(), "hvda", bounds);
    }
    // Every line the peer causes is written as it comes, for tests that
    // look for each one.
    static AgentBounds everyPeerLine(AgentBounds bounds = AgentBounds()) {
        bounds.peerLogFreeLines = 100000;
        return bounds;
    }
    void route(const std::string& name, std::size_t length) {
        fromPeer(routeMessage(name, STREAM_READ, 4096, std::string(length, 'p')));
    }
    std::vector<std::string> droppedFrom() const {
        const std::string line = "hvda - Sending buffer full, removing the oldest message to make space for a new one, "
                                 "stream name: ";
        std::vector<std::string> streams;
        for (const auto& l : log.lines()) {
            if (l.message.rfind(line, 0) == 0) streams.push_back(l.message.substr(line.size()));
        }
        return streams;
    }
};

TEST_F(BoundedAgentTest, NamesThatCanNeverBeStreamsAreRefusedFromThePeerBeforeAnythingIsMadeOfThem) {
    withBounds(everyPeerLine());
    connect();
    const std::vector<std::string> objectsBefore = lastingObjects();
    for (const auto& n : refusedNames()) {
        SCOPED_TRACE(traceOf(n));
        const Bytes requests[] = {
            streamMessage(CTL_S_CREATE, n.name, STREAM_READ, 4096),
            streamMessage(CTL_S_CREATE, n.name, STREAM_WRITE, 4096),
            streamMessage(CTL_S_CREATED, n.name, STREAM_READ, 4096),
            routeMessage(n.name, STREAM_READ, 4096, infoText({"ChannelUp"})),
        };
        for (const Bytes& request : requests) {
            log.clear();
            fromPeer(request);
            EXPECT_GE(errorLines(log), 1u);
            if (!n.printable) {
                for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(n.name), std::string::npos);
            }
        }
    }
    // No stream, no region, no answer, and nothing reached the clients.
    EXPECT_EQ(agent->streamCount(), 1u);
    EXPECT_EQ(lastingObjects(), objectsBefore);
    EXPECT_FALSE(waitSentCount(CTL_S_CREATE, 1, std::chrono::milliseconds(100)));
    EXPECT_TRUE(sentWith(CTL_S_CREATED).empty());
    EXPECT_TRUE(sentWith(CTL_S_ERROR).empty());
    ASSERT_TRUE(notifications.info().requestProcessId());
    ASSERT_TRUE(notifications.waitFor({"VCProcessId", ownPid()}, 2));
    EXPECT_EQ(notifications.count({"ChannelUp"}), 1u);  // the connection's own
    EXPECT_EQ(agent->pendingBytesInTotal(), 0u);
}

TEST_F(AgentTest, NamesThatCanNeverBeStreamsAreRefusedFromClients) {
    const std::vector<std::string> objectsBefore = lastingObjects();
    for (const auto& n : refusedNames()) {
        SCOPED_TRACE(traceOf(n));
        EXPECT_FALSE(agent->OpenStream(n.name, 4096));
        EXPECT_FALSE(agent->CreateStream(n.name, 4096));
    }
    EXPECT_EQ(agent->streamCount(), 1u);
    EXPECT_EQ(agent->aboutStreamQueueSize(), 0u);
    EXPECT_EQ(lastingObjects(), objectsBefore);
    // The longest name is a stream name.
    EXPECT_TRUE(agent->OpenStream(std::string(kMaxRegionNameLength, 'm'), 64));
}

TEST_F(AgentTest, RoutesIntoStreamsThatTheClientsWriteAreRefusedWithOneLineEach) {
    ASSERT_TRUE(agent->OpenStream("Media1xxxxxxxxxx", 4096));  // the clients write it
    connect();
    fromPeer(streamMessage(CTL_S_CREATED, "Media1xxxxxxxxxx", STREAM_WRITE, 4096));
    ASSERT_TRUE(notifications.waitFor({"StreamUp", "Media1xxxxxxxxxx WRITE"}));
    const std::string forged[] = {infoText({"ChannelUp"}), infoText({"StreamUp", "Fake READ"}),
                                  infoText({"VCProcessId", "1"})};
    for (const std::string& name : {veltro::names::infoOutputRegionName("Unknown"), std::string("Media1xxxxxxxxxx")}) {
        for (const std::string& payload : forged) {
            SCOPED_TRACE(name + " " + payload);
            log.clear();
            fromPeer(routeMessage(name, STREAM_WRITE, 4096, payload));
            EXPECT_EQ(errorLines(log), 1u);
        }
    }
    EXPECT_EQ(agent->pendingBytesInTotal(), 0u);
    {
        auto stream = agent->findStream("Media1xxxxxxxxxx");
        std::lock_guard lock(stream->mutex);
        EXPECT_TRUE(stream->pending.empty());
    }
    ASSERT_TRUE(notifications.info().requestProcessId());
    ASSERT_TRUE(notifications.waitFor({"VCProcessId", ownPid()}, 2));
    EXPECT_EQ(notifications.count({"ChannelUp"}), 1u);
    EXPECT_EQ(notifications.count({"StreamUp", "Fake READ"}), 0u);
    EXPECT_EQ(notifications.count({"VCProcessId", "1"}), 0u);
    EXPECT_TRUE(sentWith(CTL_S_ERROR).empty());
}


TEST_F(BoundedAgentTest, TheRegionsOfAllStreamsShareOneBudget) {
    // The INFO output stream's 10240 bytes and three streams of 4096 fill it.
    withBounds(kInfoRegionSize + 3 * 4096, 1u << 20);
    struct Case {
        std::string name;
        uint32_t size;
        bool made;
    } const cases[] = {
        {"Media1xxxxxxxxxx", 4096, true},
        {"Media2xxxxxxxxxx", 4096, true},
        {"Media3xxxxxxxxxx", 4097, false},  // one byte beyond
        {"Media3xxxxxxxxxx", 4096, true},   // exactly the budget
        {"Media4xxxxxxxxxx", 1, false},
        {"Media1xxxxxxxxxx", 4096, true},   // an existing stream is announced again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.size));
        log.clear();
        EXPECT_EQ(agent->OpenStream(c.name, c.size), c.made);
        EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Stream creation failed"), c.made ? 0u : 1u);
    }
    EXPECT_EQ(agent->streamCount(), 4u);
    // From the peer, beyond the budget, a failed creation.
    connect();
    log.clear();
    fromPeer(streamMessage(CTL_S_CREATE, "Media5xxxxxxxxxx", STREAM_WRITE, 64));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Failed to Create Stream."), 1u);
    EXPECT_EQ(agent->findStream("Media5xxxxxxxxxx"), nullptr);
}

TEST_F(AgentTest, AStreamWhoseRegionCannotBeAttachedIsNotKept) {
    // A client's region of 64 bytes: the agent cannot attach with 64 KiB.
    veltro::client::StreamReader small("Media1xxxxxxxxxx", 64, [](const std::string&) {});
    ASSERT_TRUE(small.valid());
    connect();
    log.clear();
    EXPECT_FALSE(agent->CreateStream("Media1xxxxxxxxxx", 65536));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Stream creation failed"), 1u);
    EXPECT_NE(agent->statisticsText().find(" streams_refused=1 "), std::string::npos);
    EXPECT_EQ(agent->findStream("Media1xxxxxxxxxx"), nullptr);
    EXPECT_EQ(agent->streamCount(), 1u);
    EXPECT_FALSE(waitSentCount(CTL_S_CREATE, 1, std::chrono::milliseconds(200)));
}

TEST_F(BoundedAgentTest, PendingPayloadsOfAllStreamsShareOneBudgetAndTheOldestGoFirst) {
    withBounds(1u << 20, 3000);
    ASSERT_TRUE(agent->CreateStream("MediaAxxxxxxxxxx", 4096));  // not started: payloads wait
    ASSERT_TRUE(agent->CreateStream("MediaBxxxxxxxxxx", 4096));
    connect();
    struct Step {
        std::string stream;
        std::size_t length;
        std::vector<std::string> dropped;  // in order
        std::size_t totalAfter;
    } const steps[] = {
        {"MediaAxxxxxxxxxx", 1000, {}, 1000},
        {"MediaBxxxxxxxxxx", 1000, {}, 2000},
        {"MediaAxxxxxxxxxx", 1000, {}, 3000},  // exactly the budget
        {"MediaBxxxxxxxxxx", 1, {"MediaAxxxxxxxxxx"}, 2001},
        {"MediaBxxxxxxxxxx", 2000, {"MediaBxxxxxxxxxx", "MediaAxxxxxxxxxx"}, 2001},
        {"MediaAxxxxxxxxxx", 5000, {"MediaBxxxxxxxxxx", "MediaBxxxxxxxxxx"}, 5000},  // the newest is kept
        {"MediaBxxxxxxxxxx", 1000, {"MediaAxxxxxxxxxx"}, 1000},
        {"MediaAxxxxxxxxxx", 2000, {}, 3000},
        {"MediaAxxxxxxxxxx", 1000, {"MediaBxxxxxxxxxx"}, 3000},  // exactly the budget after a drop: one drop only
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.stream + " " + std::to_string(s.length));
        log.clear();
        route(s.stream, s.length);
        EXPECT_EQ(droppedFrom(), s.dropped);
        EXPECT_EQ(agent->pendingBytesInTotal(), s.totalAfter);
    }
}

TEST_F(AgentTest, AHandshakePacesItsAnnouncementsWithoutHoldingUpTheReceivingThread) {
    constexpr std::size_t kStreams = 200;  // 1 s of pauses
    for (std::size_t i = 0; i < kStreams; ++i) ASSERT_TRUE(agent->OpenStream("S" + std::to_string(i), 64));
    connect();
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, kStreams));
    channel->clearSent();
    // A handshake that announces every stream again, then a CTL_CONNECT: its
    // answer does not wait for the announcements, which leave 5 ms apart.
    channel->inject(messageBytes(CTL_CONNECTED, [](VCMessage& m) { m.setVersion("2.0.0.1"); }));
    channel->inject(messageBytes(CTL_CONNECT));
    ASSERT_TRUE(waitSentCount(CTL_CONNECT_READY, 1));
    EXPECT_LT(sentWith(CTL_S_CREATE).size(), kStreams / 2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitSentCount(CTL_S_CREATE, kStreams));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStreams / 4 * 5));
}

TEST_F(AgentTest, MessagesBeyondTheLargestAreDroppedWhereTheyArrive) {
    static_assert(veltro::client::kMaxMessageSize == SharedMemoryLayout::kMaxMessageSize);
    static_assert(SharedMemoryLayout::kMaxMessageSize == VC_MAX_ROUTE_DATA_SIZE);
    connect();
    // A whole message one byte longer than the largest is not even parsed.
    log.clear();
    Bytes tooLong(VC_MAX_MESSAGE_SIZE + 1u, 0);
    agent->OnVirtualChannelReceiveData(tooLong.data(), static_cast<uint32_t>(tooLong.size()));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Message of " + std::to_string(VC_MAX_MESSAGE_SIZE + 1u) +
                                            " bytes dropped, longer than the largest message (" +
                                            std::to_string(VC_MAX_MESSAGE_SIZE) + " bytes)"),
              1u);
    EXPECT_FALSE(log.contains("Message broken"));
    tooLong = Bytes();
    // Route data beyond the largest message would never fit a region: it is
    // dropped before anything is made for it.
    log.clear();
    const Bytes route = routeMessage("Media2xxxxxxxxxx", STREAM_READ, 4096, std::string(VC_MAX_ROUTE_DATA_SIZE + 1u, 'r'));
    agent->OnVirtualChannelReceiveData(route.data(), static_cast<uint32_t>(route.size()));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Route data of " + std::to_string(VC_MAX_ROUTE_DATA_SIZE + 1u) +
                                            " bytes dropped, longer than the largest message (" +
                                            std::to_string(VC_MAX_ROUTE_DATA_SIZE) +
                                            " bytes), stream: Media2xxxxxxxxxx"),
              1u);
    EXPECT_EQ(agent->pendingBytesInTotal(), 0u);
    EXPECT_EQ(agent->findStream("Media2xxxxxxxxxx"), nullptr);
}

namespace {

// The longest log line's length: no line carries more than about 1 KiB of
// text from outside.
std::size_t longestLine(const LogCapture& log) {
    std::size_t longest = 0;
    for (const auto& line : log.lines()) longest = std::max(longest, line.message.size());
    return longest;
}
constexpr std::size_t kLongestLogLine = kMaxLoggedOutsideText + 200;

}  // namespace

TEST_F(AgentTest, ThePeersVersionAndStreamListAreTakenOnlyWithinTheirBounds) {
    const std::string longest(kMaxPeerVersionLength, 'v');
    const std::string longestList = std::string(kMaxPeerStreamListLength - kOwnStreamList.size(), 'x') + "-" +
                                    kOwnStreamList.substr(1);
    struct Case {
        const char* what;
        std::string version;
        std::string list;
        std::string versionTaken;  // empty: none
        bool listTaken;
    } const cases[] = {
        {"both at their bound", longest, longestList, longest, true},
        {"version one byte beyond", longest + "v", kOwnStreamList, "", true},
        {"version of 16 MiB", std::string(16u << 20, 'v'), kOwnStreamList, "", true},
        {"version with a control byte", "2.0\x1b]0;owned\x07", kOwnStreamList, "", true},
        {"list one byte beyond", "2.0.0.1", longestList + "x", "2.0.0.1", false},
        {"list of 16 MiB", "2.0.0.1", std::string(16u << 20, 'L'), "2.0.0.1", false},
        {"list with a line break", "2.0.0.1", "Media-\nForged line-", "2.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        notifications.clear();
        fromPeer(messageBytes(CTL_CONNECTED, [&](VCMessage& m) {
            m.setVersion(c.version);
            m.setSupportedStreams(c.list);
        }));
        EXPECT_EQ(agent->getPeerVersion(), c.versionTaken);
        const std::string statistics = agent->statisticsText();
        EXPECT_LT(statistics.size(), 4096u);
        if (c.versionTaken.empty()) {
            EXPECT_EQ(log.count("Peer virtual channel version of " + std::to_string(c.version.size()) + " bytes refused"),
                      1u);
            EXPECT_FALSE(log.contains("Receive peer virtual channel version: "));
        } else {
            EXPECT_TRUE(notifications.waitFor({"ChannelVersion", c.versionTaken, kAgentVersion}));
        }
        if (c.listTaken) {
            EXPECT_TRUE(log.contains("Receive Peer Supported Streams:"));
        } else {
            EXPECT_EQ(log.count("Peer supported streams of " + std::to_string(c.list.size()) + " bytes refused"), 1u);
            EXPECT_EQ(log.count("Receive Peer Supported Streams is empty"), 1u);
        }
        EXPECT_LE(longestLine(log), kLongestLogLine);
    }
}

TEST_F(AgentTest, NoLogLineCarriesMoreThanAboutOneKibOfTextFromOutside) {
    connect();
    // The peer's names in every stream message, one mebibyte each.
    const std::string huge(1u << 20, 'n');
    log.clear();
    for (uint8_t code : {CTL_S_CREATE, CTL_S_CREATED, CTL_S_ROUTE, CTL_S_ERROR}) {
        fromPeer(code == CTL_S_ROUTE ? routeMessage(huge, STREAM_WRITE, 64, "payload")
                                     : streamMessage(code, huge, STREAM_WRITE, 64));
    }
    EXPECT_EQ(log.count("a name of " + std::to_string(huge.size()) + " bytes is not a stream name"), 3u);
    EXPECT_EQ(log.count("Remote agent communicated an error in a stream whose name of " +
                        std::to_string(huge.size()) + " bytes is not a stream name"),
              1u);
    EXPECT_LE(longestLine(log), kLongestLogLine);
    // A client's request as long as its region holds, unknown or broken.
    log.clear();
    ASSERT_TRUE(notifications.info().send({"NoSuchRequest", std::string(kInfoRegionSize - 100, 'q')}));
    ASSERT_TRUE(notifications.info().send({"SetHVDClientInfo", std::string(kInfoRegionSize - 100, '1'), "1"}));
    ASSERT_TRUE(log.waitFor("Wrong message: "));
    ASSERT_TRUE(log.waitFor("bytes)"));
    EXPECT_LE(longestLine(log), kLongestLogLine);
}

TEST_F(BoundedAgentTest, StreamsThePeerMakesLeaveRoomForTheClientsOwnWithinTheHandles) {
    // 1024 handles: (1024 - 128) / 8 = 112 streams, 84 of them the peer's.
    constexpr std::size_t kStreams = (1024 - kHandlesKeptForTheProcess) / kHandlesPerStream;
    constexpr std::size_t kPeerStreams = kStreams * 3 / 4;
    AgentBounds bounds = everyPeerLine();
    bounds.regionBytes = 1u << 30;
    bounds.pendingBytes = 1u << 20;
    bounds.handles = 1024;
    withBounds(bounds);
    connect();
    log.clear();
    for (std::size_t i = 0; i < kStreams; ++i) {
        fromPeer(streamMessage(CTL_S_CREATE, "Peer" + std::to_string(i) + "xxxxxxxxxx", STREAM_READ, 64));
    }
    EXPECT_EQ(agent->streamCount(), 1 + kPeerStreams);
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Failed to Create Stream."), kStreams - kPeerStreams);
    // Every stream left is the clients': up to the bound, and not one beyond.
    for (std::size_t i = agent->streamCount(); i < kStreams; ++i) {
        EXPECT_TRUE(agent->OpenStream("Own" + std::to_string(i) + "xxxxxxxxxx", 64)) << i;
    }
    EXPECT_FALSE(agent->OpenStream("OneTooManyxxxxxxxxxx", 64));
    EXPECT_NE(agent->statisticsText().find(" streams_refused=" + std::to_string(kStreams - kPeerStreams + 1) + " "),
              std::string::npos);
}

TEST_F(AgentTest, StreamsOfAnotherClientTypesAgentAreOutOfReachOfOurPeerAndClients) {
    // The agent of Roomaly in the same session keeps a stream (its claim is
    // what that agent holds while it keeps the stream).
    std::string holder;
    StreamClaim roomaly = StreamClaim::take("Roomaly", "Media1xxxxxxxxxx", holder);
    ASSERT_TRUE(roomaly);
    connect();
    log.clear();
    // Our peer announces it, in either direction, or routes to it; a client of
    // ours asks for it.
    fromPeer(streamMessage(CTL_S_CREATE, "Media1xxxxxxxxxx", STREAM_READ, 4096));
    fromPeer(streamMessage(CTL_S_CREATE, "Media1xxxxxxxxxx", STREAM_WRITE, 4096));
    fromPeer(routeMessage("Media1xxxxxxxxxx", STREAM_READ, 4096, "forged"));
    EXPECT_FALSE(agent->CreateStream("Media1xxxxxxxxxx", 4096));
    EXPECT_FALSE(agent->OpenStream("Media1xxxxxxxxxx", 4096));
    EXPECT_EQ(log.countExact(LOG_ERROR, "hvda - Stream Media1xxxxxxxxxx belongs to the agent of Roomaly"), 5u);
    EXPECT_EQ(agent->findStream("Media1xxxxxxxxxx"), nullptr);
    EXPECT_EQ(StreamClaim::otherHolder("Roomaly", "Media1xxxxxxxxxx"), "");
    // A stream of ours is out of reach of the Roomaly agent in turn, and the
    // name is free again once its holder has let it go.
    ASSERT_TRUE(agent->OpenStream("Media2xxxxxxxxxx", 4096));
    EXPECT_FALSE(StreamClaim::take("Roomaly", "Media2xxxxxxxxxx", holder));
    EXPECT_EQ(holder, "Unknown");
    EXPECT_EQ(StreamClaim::otherHolder("Roomaly", "Media2xxxxxxxxxx"), "Unknown");
    roomaly = StreamClaim();
    EXPECT_TRUE(agent->OpenStream("Media1xxxxxxxxxx", 4096));
}

TEST_F(AgentTest, NamesThatDifferOnlyInLetterCaseAreOneStream) {
    // Windows names its objects without regard to case: a second stream of
    // such a name would be a second Stream on the same region.
    ASSERT_TRUE(agent->OpenStream("Media1xxxxxxxxxx", 4096));
    connect();
    log.clear();
    fromPeer(streamMessage(CTL_S_CREATE, "MEDIA1XXXXXXXXXX", STREAM_READ, 4096));
    fromPeer(routeMessage("media1xxxxxxxxxx", STREAM_READ, 4096, "payload"));
    EXPECT_FALSE(agent->CreateStream("Media1xxxxxxxxxX", 4096));
    EXPECT_EQ(log.count("A stream of the same name but for letter case exists: Media1xxxxxxxxxx"), 3u);
    EXPECT_EQ(agent->streamCount(), 2u);
    EXPECT_EQ(agent->pendingBytesInTotal(), 0u);
}

// Every byte that is not printable ASCII, 0x80 to 0xFF and the 8-bit control
// bytes among them included, keeps the peer's version, stream list and
// stream names out, alone or as a well-formed UTF-8 character (the 8-bit
// controls U+0080 to U+009F, and U+00A0 to U+00FF); the first and last
// printable bytes, blank and '~', are taken. Catches: a text check that
// looks only below 0x20 and at 0x7F (a signed byte or its unsigned value
// compared on one side only), which lets 0x80 to 0xFF through into log
// lines, the statistics and the clients' notifications.
TEST_F(AgentTest, PeerTextWithAnyByteBeyondPrintableAsciiIsRefused) {
    connect();
    std::vector<std::pair<std::string, std::string>> refused;  // what, the bytes
    for (int b = 0; b < 256; ++b) {
        if (b >= 0x20 && b <= 0x7E) continue;
        refused.emplace_back("byte " + std::to_string(b), std::string(1, static_cast<char>(b)));
    }
    for (int code = 0x80; code < 0x100; ++code) {
        char label[24];
        std::snprintf(label, sizeof label, "U+%04X in UTF-8", static_cast<unsigned>(code));
        refused.emplace_back(label,
                             std::string{static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))});
    }
    const std::size_t streamsBefore = agent->streamCount();
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        log.clear();
        const std::string version = "2.0" + bytes;
        const std::string list = "Basic-" + bytes + "-Media-";
        fromPeer(messageBytes(CTL_CONNECTED, [&](VCMessage& m) {
            m.setVersion(version);
            m.setSupportedStreams(list);
        }));
        // What is taken is said (the refusals' lines are rate-limited).
        EXPECT_EQ(agent->getPeerVersion(), "");
        EXPECT_FALSE(log.contains("Receive peer virtual channel version: "));
        EXPECT_FALSE(log.contains("Receive Peer Supported Streams:Basic-"));
        const std::string name = "Basic" + bytes + std::string(10, '0');
        fromPeer(streamMessage(CTL_S_CREATE, name, STREAM_READ, 4096));
        EXPECT_EQ(agent->streamCount(), streamsBefore);
        for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(bytes), std::string::npos) << line.message;
    }
    // The printable bounds themselves are text.
    log.clear();
    fromPeer(messageBytes(CTL_CONNECTED, [&](VCMessage& m) {
        m.setVersion(" 2.0~");
        m.setSupportedStreams("Basic- ~-Media-");
    }));
    EXPECT_EQ(agent->getPeerVersion(), " 2.0~");
    EXPECT_TRUE(log.contains("Receive Peer Supported Streams:Basic- ~-Media-"));
    fromPeer(streamMessage(CTL_S_CREATE, "Basic ~00000000", STREAM_READ, 4096));
    EXPECT_EQ(agent->streamCount(), streamsBefore + 1);
}
