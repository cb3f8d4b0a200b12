// A hostile peer or neighbour against a real agent: the agent runs as its own
// process with SockBridge listening; the peer is this test, speaking the
// documented wire format and the channel protocol by hand (a connection that
// does what no agent would); the neighbour is this test process too, a client
// of the same user holding the agent's objects. Nothing one of them does may
// hold up the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "SockBridgeTestPeer.h"
#include "src/contracts/SharedNames.h"
#include "vc_agent/PeerLog.h"
#include "vc_agent/VCMessage.h"
#include "vc_agent/VirtualChannelAgent.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

namespace veltro::test::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace VirtualChannelAgent;
namespace sb = veltro::test::sockbridge;

VCMessage streamMessage(uint8_t code, const std::string& name, uint32_t type, uint32_t size) {
    VCMessage message;
    message.setType(code);
    message.setStreamName(name);
    message.setStreamType(type);
    message.setStreamSize(size);
    return message;
}

VCMessage route(const std::string& name, const std::string& payload) {
    VCMessage message = streamMessage(CTL_S_ROUTE, name, 0, 4096);
    message.setRouteData(payload.data(), static_cast<uint32_t>(payload.size()));
    return message;
}

VCMessage handshake(uint8_t code) {
    VCMessage message;
    message.setType(code);
    message.setSupportedStreams("Basic-Generic-GenericUnReliable-LogCollection-Media-StringCipher-");
    message.setVersion("6.6.6-hostile");
    return message;
}

VCMessage bare(uint8_t code) {
    VCMessage message;
    message.setType(code);
    return message;
}

sb::Bytes bytesOf(const VCMessage& message) {
    sb::Bytes bytes(message.getSize());
    EXPECT_TRUE(message.serializeToArray(bytes.data(), message.getSize()));
    return bytes;
}

// A peer connected to the agent's SockBridge with the secret, speaking
// records (VSB3). A thread of its own reads what the agent sends and notes
// the operation code and arrival of each message.
class HostilePeer {
public:
    HostilePeer(uint16_t port, const std::string& secret) : raw_(port) {
        ready_ = raw_.connected() && raw_.handshake(sb::Bytes(secret.begin(), secret.end()), {}, true) && raw_.records();
        if (ready_) reader_ = std::thread([this] { read(); });
    }
    ~HostilePeer() { close(); }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    bool ready() const { return ready_; }

    // The messages in one record, one frame.
    bool send(const std::vector<VCMessage>& messages) {
        std::vector<sb::Bytes> all;
        for (const VCMessage& message : messages) all.push_back(bytesOf(message));
        return sendBytes(all);
    }
    bool sendBytes(const std::vector<sb::Bytes>& messages) {
        std::lock_guard lock(sendMutex_);
        return raw_.send(raw_.frame(sb::RawPeer::record(messages)));
    }
    bool send(const VCMessage& message) { return send(std::vector<VCMessage>{message}); }

    std::size_t received() const {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    // When the first message of `code` arrived at or after position `from`
    // (a received()); empty when none came within the deadline.
    std::optional<Clock::time_point> waitFor(uint8_t code, std::size_t from,
                                             std::chrono::milliseconds deadline = kLong) const {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, deadline, [&] {
            for (std::size_t i = from; i < got_.size(); ++i) {
                if (got_[i].first == code) {
                    at = got_[i].second;
                    return true;
                }
            }
            return false;
        });
        return at;
    }

    // Answers the agent's CTL_CONNECT, as a peer agent would, and waits for
    // its CTL_CONNECTED.
    bool connect() {
        if (!waitFor(CTL_CONNECT, 0)) return false;
        const std::size_t from = received();
        return send(handshake(CTL_CONNECT_READY)) && waitFor(CTL_CONNECTED, from).has_value();
    }

    void close() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
    }

private:
    void read() {
        while (!stopping_) {
            const auto start = Clock::now();
            auto messages = raw_.receiveMessages(1, std::chrono::milliseconds(200));
            if (!messages) {
                // Nothing within the wait, or the agent closed the connection.
                if (Clock::now() - start < std::chrono::milliseconds(100)) return;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                for (const sb::Bytes& bytes : *messages) {
                    VCMessage message;
                    message.parseFromArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
                    got_.emplace_back(message.getType(), Clock::now());
                }
            }
            changed_.notify_all();
        }
    }

    sb::RawPeer raw_;
    bool ready_ = false;
    std::mutex sendMutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<uint8_t, Clock::time_point>> got_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

// How long the peer waited for the answer to a CTL_CONNECT sent now.
std::chrono::milliseconds answerTime(HostilePeer& peer) {
    const std::size_t from = peer.received();
    const auto sent = Clock::now();
    EXPECT_TRUE(peer.send(bare(CTL_CONNECT)));
    const auto answered = peer.waitFor(CTL_CONNECT_READY, from);
    if (!answered) return kLong;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*answered - sent);
}

// What the agent can be held up by is measured in seconds (a region lock's
// 2 s bound, a handshake's pacing); the aim is 50 ms. A second between the two
// fails clearly with the fault and holds on a loaded machine.
constexpr std::chrono::milliseconds kPrompt{1000};

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.configure({"listen", 0, secret});
        ASSERT_TRUE(host.launch());
        ASSERT_TRUE(host.waitListening()) << host.log();
    }
    void TearDown() override { EXPECT_TRUE(host.shutdown()); }

    std::unique_ptr<HostilePeer> connectPeer() {
        auto peer = std::make_unique<HostilePeer>(host.listeningPort(), secret);
        EXPECT_TRUE(peer->ready());
        EXPECT_TRUE(peer->ready() && peer->connect()) << host.log();
        return peer;
    }
    // Streams that the peer announces as its own READ streams: the agent
    // makes WRITE streams of them, which the peer's confirmation starts.
    void makeStreams(HostilePeer& peer, const std::vector<std::string>& names) {
        std::vector<VCMessage> creates;
        std::vector<VCMessage> confirms;
        for (const std::string& name : names) {
            creates.push_back(streamMessage(CTL_S_CREATE, name, 0, 4096));
            confirms.push_back(streamMessage(CTL_S_CREATED, name, 0, 4096));
        }
        ASSERT_TRUE(peer.send(creates));
        ASSERT_TRUE(waitUntil([&] { return host.number("", "streams") == static_cast<int64_t>(names.size()) + 1; },
                              kLong))
            << host.figure("", "streams");
        ASSERT_TRUE(peer.send(confirms));
        ASSERT_TRUE(waitUntil([&] { return host.figure(names.back(), "state") == "\"started\""; }, kLong));
    }

    const std::string secret = freshSecret();
    AgentSide host{"host", std::getenv("VELTRO_SESSION")};
};

TEST_F(HostileTest, AClientStalledOnARegionLockHoldsUpNeitherTheHandshakeNorAnotherStream) {
    auto peer = connectPeer();
    ASSERT_TRUE(peer->ready());
    const std::string stalled = "Basic-stalled-0000000001";
    const std::string other = "Basic-other-00000000002";
    ASSERT_NO_FATAL_FAILURE(makeStreams(*peer, {stalled, other}));
    Inbox atOther;
    client::StreamReader reader(other, 4096, [&](const std::string& m) { atOther.add(m); });
    ASSERT_TRUE(reader.valid());

    // A client of the same user takes the stalled stream's region lock and
    // keeps it.
    const auto lock = veltro::os::InterprocessMutex::createOrOpen(
        veltro::os::widen(veltro::names::regionMutexName(stalled)));
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock.lock(1000), veltro::os::InterprocessMutex::LockResult::Acquired);

    // A lone message for the stalled stream, then one for the other stream
    // and a handshake: neither of those waits for the stalled client.
    ASSERT_TRUE(peer->send(route(stalled, "for the stalled stream")));
    const auto sent = Clock::now();
    ASSERT_TRUE(peer->send(route(other, "for the other stream")));
    EXPECT_LT(answerTime(*peer), kPrompt);
    EXPECT_TRUE(atOther.waitCount(1, kLong));
    EXPECT_LT(Clock::now() - sent, kPrompt) << "the other stream waited for the stalled client";
    // The stalled stream's writer has it, and counts what it could not take.
    EXPECT_TRUE(waitUntil([&] { return host.number(stalled, "region_busy") == 1; }, kLong))
        << host.figure(stalled, "region_busy");
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(host.number(stalled, "dropped"), 0);
}

// The same when the client takes the lock before the stream exists, and the
// peer then asks for it: making its region waits for the lock only briefly.
TEST_F(HostileTest, AClientHoldingTheLockOfAStreamToBeHoldsUpNoHandshake) {
    auto peer = connectPeer();
    ASSERT_TRUE(peer->ready());
    const std::string held = "Basic-held-0000000001";
    const auto lock = veltro::os::InterprocessMutex::createOrOpen(
        veltro::os::widen(veltro::names::regionMutexName(held)));
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock.lock(1000), veltro::os::InterprocessMutex::LockResult::Acquired);
    ASSERT_TRUE(peer->send(streamMessage(CTL_S_CREATE, held, 0, 4096)));
    EXPECT_LT(answerTime(*peer), kPrompt);
    EXPECT_TRUE(waitUntil([&] { return host.number(held, "region_busy") == 1; }, kLong))
        << host.figure(held, "region_busy");
    EXPECT_TRUE(lock.unlock());
}

// Streams the peer may make, many: each handshake announces every one of them.
std::vector<std::string> manyStreams(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        names.push_back("Basic-many-" + std::string(10 - number.size(), '0') + number);
    }
    return names;
}

TEST_F(HostileTest, HandshakesAnnouncingManyStreamsHoldUpNoAnswer) {
    auto peer = connectPeer();
    ASSERT_TRUE(peer->ready());
    ASSERT_NO_FATAL_FAILURE(makeStreams(*peer, manyStreams(150)));
    // Three handshakes, each announcing 150 streams again, then a CTL_CONNECT.
    ASSERT_TRUE(peer->send({handshake(CTL_CONNECTED), handshake(CTL_CONNECTED), handshake(CTL_CONNECTED)}));
    EXPECT_LT(answerTime(*peer), kPrompt);
}

TEST_F(HostileTest, WhatALostConnectionLeftQueuedKeepsTheNextPeerWaitingNoLonger) {
    {
        auto first = connectPeer();
        ASSERT_TRUE(first->ready());
        ASSERT_NO_FATAL_FAILURE(makeStreams(*first, manyStreams(150)));
        // A backlog of handshakes, and the connection goes.
        std::vector<VCMessage> backlog(200, handshake(CTL_CONNECTED));
        ASSERT_TRUE(first->send(backlog));
    }
    // The agent says so, and greets the next peer at once.
    EXPECT_TRUE(waitUntil([&] { return host.figure("", "state") != "\"connected\""; }, std::chrono::milliseconds(5000)))
        << host.figure("", "state");
    HostilePeer next(host.listeningPort(), secret);
    ASSERT_TRUE(next.ready());
    const auto connected = Clock::now();
    const auto greeted = next.waitFor(CTL_CONNECT, 0);
    ASSERT_TRUE(greeted.has_value());
    EXPECT_LT(*greeted - connected, kPrompt);
}

// An agent whose log holds 2 MiB: what a flood rotates out is soon gone.
class SmallLogTest : public HostileTest {
protected:
    void SetUp() override {
        setEnvironment("VELTRO_LOG_MAX_BYTES", "1048576");
        setEnvironment("VELTRO_LOG_FILES", "2");
        HostileTest::SetUp();
        unsetEnvironment("VELTRO_LOG_MAX_BYTES");
        unsetEnvironment("VELTRO_LOG_FILES");
    }
};

TEST_F(SmallLogTest, AFloodOfRefusedMessagesLeavesTheEarlierLinesOfTheLogInPlace) {
    auto peer = connectPeer();
    ASSERT_TRUE(peer->ready());
    ASSERT_NE(host.log().find("Logging Started."), std::string::npos);
    // 200,000 empty messages, 4096 to a record: each one is refused.
    const std::vector<sb::Bytes> empties(4096);
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(peer->sendBytes(empties));
    EXPECT_LT(answerTime(*peer), kLong);
    // A few lines, and the count of the rest.
    EXPECT_TRUE(host.waitForLog("were not logged")) << host.log().substr(0, 4096);
    EXPECT_LE(host.logCount("Message broken and cannot be processed"), 2 * PeerLog::kFreeLines);
    EXPECT_LE(host.logCount("Wrong message received"), 2 * PeerLog::kFreeLines);
    const std::string log = host.log();
    EXPECT_NE(log.find("Logging Started."), std::string::npos)
        << log.size() << " bytes, beginning with: " << log.substr(0, 3000);
}

TEST_F(HostileTest, AFloodOfHandshakesPushesOutNoNotificationAClientAskedFor) {
    NotificationLog clients;
    auto peer = connectPeer();
    ASSERT_TRUE(peer->ready());
    const std::vector<std::string> streams = manyStreams(100);
    ASSERT_NO_FATAL_FAILURE(makeStreams(*peer, streams));
    // 20,000 handshakes, each with a version of its own, and meanwhile a
    // client asks about each of its 100 streams.
    std::thread flood([&] {
        for (int record = 0; record < 5; ++record) {
            std::vector<VCMessage> handshakes;
            for (int i = 0; i < 4000; ++i) {
                VCMessage versioned;
                versioned.setType(CTL_CONNECTED);
                versioned.setVersion("6.6." + std::to_string(record) + "." + std::to_string(i));
                handshakes.push_back(versioned);
            }
            EXPECT_TRUE(peer->send(handshakes));
        }
    });
    const std::size_t from = clients.size();
    for (const std::string& name : streams) EXPECT_TRUE(clients.info().requestNotifyStream(name).ok());
    flood.join();
    for (const std::string& name : streams) {
        EXPECT_TRUE(clients.waitFor({"StreamUp", name + " READ"}, from)) << name;
    }
    EXPECT_LT(answerTime(*peer), kLong);
    EXPECT_GT(host.number("", "info_coalesced"), 0);
}

// ------------------------------------------------------------ memory floods

// What the agent may hold beyond its budgets (the regions' and the pending
// payloads'): its code, threads, log and statistics, the channel library's
// buffers and one message on its way.
constexpr uint64_t kMemoryConstant = 64ull << 20;

// The resident peak of a process, in bytes (Linux: VmHWM); empty where the
// system does not tell.
std::optional<uint64_t> residentPeak(uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        uint64_t kib = 0;
        if (line.rfind("VmHWM:", 0) == 0 && std::istringstream(line.substr(6)) >> kib) return kib * 1024;
    }
    return std::nullopt;
}

class AgentMemoryTest : public HostileTest {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the resident peak is read from /proc";
#endif
#if VELTRO_SANITIZED
        GTEST_SKIP() << "a sanitizer's shadow and quarantine are no measure of the agent's memory";
#endif
        HostileTest::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped()) HostileTest::TearDown();
    }
    // The agent's peak against its budgets and the constant.
    void expectWithinBudgets() {
        const AgentBounds budgets;
        const std::optional<uint64_t> peak = residentPeak(host.agentPid());
        ASSERT_TRUE(peak);
        const uint64_t bound = budgets.regionBytes + budgets.pendingBytes + kMemoryConstant;
        EXPECT_LE(*peak, bound) << "peak " << (*peak >> 20) << " MiB, bound " << (bound >> 20) << " MiB";
        std::cout << "agent's resident peak: " << (*peak >> 20) << " MiB (bound " << (bound >> 20) << " MiB)\n";
    }
};

// Regions of 64 MiB filled with one-byte messages while the peer gives no
// room back: the agent takes such a batch and waits for room with it,
// holding what it has not sent where it lies in the region.
TEST_F(AgentMemoryTest, BatchesOfOneByteMessagesWaitingForRoomStayWithinTheBudgets) {
    constexpr uint32_t kRegion = 64u << 20;
    constexpr uint32_t kRoomLater = 1000000;
    NotificationLog hostInfo;
    HostilePeer peer(host.listeningPort(), secret);
    ASSERT_TRUE(peer.ready());
    // Room for one message per stream: the second waits in the agent.
    ASSERT_TRUE(peer.waitFor(CTL_CONNECT, 0));
    VCMessage ready = handshake(CTL_CONNECT_READY);
    ready.setCredit(1, 1);
    ASSERT_TRUE(peer.send(ready));
    ASSERT_TRUE(hostInfo.waitFor({"ChannelUp"})) << describe(hostInfo.all()) << host.log();
    for (const std::string name : {"Generic-memory-batch-01", "Generic-memory-batch-02", "Generic-memory-batch-03"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(hostInfo.info().openStream(name, kRegion));
        ASSERT_TRUE(waitUntil([&] { return host.figure(name, "state") == "\"created\""; }, kLong)) << host.log();
        ASSERT_TRUE(peer.send(streamMessage(CTL_S_CREATED, name, 1, kRegion)));
        ASSERT_TRUE(hostInfo.waitFor({"StreamUp", name + " WRITE"})) << describe(hostInfo.all());
        client::StreamWriter writer(name, kRegion);
        ASSERT_TRUE(writer.valid());
        // Until the region is full: the first message went, the second waits
        // for room, the rest fill the region.
        uint64_t written = 0;
        for (char byte = 0; writer.write(&byte, 1); ++byte) ++written;
        EXPECT_GT(written, kRegion / 8);
        // Room for many, not all: the agent takes the full region's batch and
        // waits again in the middle of it.
        VCMessage room = streamMessage(CTL_S_CREDIT, name, 0, kRegion);
        room.setCredit(kRoomLater, kRoomLater);
        ASSERT_TRUE(peer.send(room));
        EXPECT_TRUE(waitUntil([&] { return host.number(name, "out_messages") >= kRoomLater; }, kLong))
            << host.number(name, "out_messages");
        EXPECT_TRUE(waitUntil([&] { return host.number(name, "waiting_for_room_ms") > 0; }, kLong));
        EXPECT_EQ(host.number(name, "dropped"), 0);
    }
    expectWithinBudgets();
}

// Payloads of the largest size routed by a peer that ignores flow control
// into started streams whose regions hold one byte and whose clients never
// read: the pending budget drops the oldest, counted, and what the agent and
// its channel library hold on the way stays within the budgets.
TEST_F(AgentMemoryTest, LargestPayloadsRoutedIntoTinyRegionsStayWithinTheBudgets) {
    constexpr uint32_t kPayload = 64u << 20;
    constexpr std::size_t kStreams = 10;
    constexpr std::size_t kPayloads = 20;
    auto peer = connectPeer();
    ASSERT_TRUE(peer->ready());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kStreams; ++i) names.push_back("Generic-memory-route-" + std::to_string(10 + i));
    for (const std::string& name : names) {
        ASSERT_TRUE(peer->send(streamMessage(CTL_S_CREATE, name, 0, 1)));
        ASSERT_TRUE(waitUntil([&] { return host.figure(name, "state") == "\"created\""; }, kLong)) << name;
        ASSERT_TRUE(peer->send(streamMessage(CTL_S_CREATED, name, 0, 1)));
        ASSERT_TRUE(waitUntil([&] { return host.figure(name, "state") == "\"started\""; }, kLong)) << name;
    }
    const std::string payload(kPayload, 'p');
    for (std::size_t i = 0; i < kPayloads; ++i) {
        VCMessage message = streamMessage(CTL_S_ROUTE, names[i % kStreams], 0, 1);
        message.setRouteData(payload.data(), kPayload);
        ASSERT_TRUE(peer->send(message)) << "payload " << i;
    }
    // Every payload is in, and each is held or counted as dropped.
    const auto accounted = [&] {
        int64_t in = 0;
        int64_t held = 0;
        int64_t dropped = 0;
        for (const std::string& name : names) {
            in += host.number(name, "in_messages");
            held += host.number(name, "pending_messages");
            dropped += host.number(name, "dropped_bytes");
        }
        return in == static_cast<int64_t>(kPayloads) && held + dropped == in && dropped > 0;
    };
    EXPECT_TRUE(waitUntil(accounted, kLong)) << host.log();
    expectWithinBudgets();
}

TEST_F(HostileTest, ADeliveryChoiceEndsWithTheClientThatMadeIt) {
    const std::string stream = "Basic-chosen-0000000001";  // a kind that keeps all by default
    ASSERT_EQ(host.tool({"send", "OpenStream", stream, "4096"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return host.figure(stream, "delivery") == "\"all\""; }, kLong));
    EXPECT_EQ(host.figure(stream, "delivery_set_by"), "\"default\"");
    // A client asks for the newest, and ends.
    ChildProcess chooser(sleeperProgram(), {"60"});
    const std::string pid = std::to_string(chooser.pid());
    const ToolResult asked = host.tool({"send", "--any", "SetStreamDelivery", stream, "newest", pid});
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_TRUE(waitUntil([&] { return host.figure(stream, "delivery") == "\"newest\""; }, kLong));
    EXPECT_EQ(host.figure(stream, "delivery_set_by"), pid);
    chooser.kill(9);
    EXPECT_TRUE(chooser.waitExit(kLong).has_value());
    // The next client of the stream gets the kind's default.
    EXPECT_TRUE(waitUntil([&] { return host.figure(stream, "delivery") == "\"all\""; }, kLong))
        << host.figure(stream, "delivery");
    EXPECT_EQ(host.figure(stream, "delivery_set_by"), "\"default\"");
}

}  // namespace
}  // namespace veltro::test::e2e
