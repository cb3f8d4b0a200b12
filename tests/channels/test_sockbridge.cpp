// SockBridge over real loopback connections: two channel objects talking to
// each other, a raw peer that speaks the documented wire format by hand, and
// the built library loaded through its exported CreateInstance.
//
// Listeners bind port 0 and write the port they got into a port file, so that
// tests running in parallel never meet.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "channels/SockBridge/FrameCodec.h"
#include "channels/SockBridge/Limits.h"
#include "channels/SockBridge/SockBridge.h"
#include "SockBridgeTestPeer.h"
#include "tests/support/TestSupport.h"
#include "channels/SockBridge/Wire.h"
#include "channels/common/CallbackQueue.h"
#include "channels/common/SendBuffer.h"
#include "veltro/os/Library.h"
#include "veltro/os/Text.h"

using namespace VeltroVirtualChannel::sockbridge;
using namespace veltro::test;
using namespace veltro::test::sockbridge;

namespace {

// A channel object with the observer that records its callbacks. The object
// goes first, so its shutdown report reaches a live observer.
struct Endpoint {
    Recorder recorder;
    std::unique_ptr<SockBridge> bridge;

    void start(const std::string& config) {
        bridge = std::make_unique<SockBridge>(config);
        bridge->AddObserver(&recorder);
        ASSERT_TRUE(bridge->Start());
    }
    void send(const Bytes& message) { bridge->SendData(message.data(), static_cast<uint32_t>(message.size()), false); }
    // One of the channel's figures (its "key=value" line); -1 when it has none.
    long long figure(const std::string& key) const {
        const std::string line = " " + bridge->figuresLine();
        const std::size_t at = line.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 2));
    }
};

class SockBridgeTest : public ::testing::Test {
protected:
    // A listener on a free loopback port; returns the port.
    std::uint16_t startListener(Endpoint& endpoint, const std::string& name = "listen",
                                const std::string& secretPath = {}, std::uint16_t port = 0) {
        const std::string portFile = dir.file(name + ".port");
        endpoint.start(writeConfig(dir.file(name + ".conf"),
                                   {"mode = listen", "address = 127.0.0.1", "port = " + std::to_string(port),
                                    "secret = " + (secretPath.empty() ? secret : secretPath),
                                    "port_file = " + portFile}));
        const std::uint16_t bound = waitForPort(portFile);
        EXPECT_NE(bound, 0);
        return bound;
    }
    void startConnector(Endpoint& endpoint, std::uint16_t port, const std::string& name = "connect",
                        const std::string& secretPath = {}) {
        endpoint.start(writeConfig(dir.file(name + ".conf"),
                                   {"mode = connect", "address = 127.0.0.1", "port = " + std::to_string(port),
                                    "secret = " + (secretPath.empty() ? secret : secretPath)}));
    }
    // The library's log lines, for failure messages.
    std::string logText() const {
        std::string text;
        for (const auto& line : log.lines())
            if (line.logger == "SockBridge") text += line.function + ": " + line.message + "\n";
        return text;
    }
    std::string writeSecret(const std::string& name, const Bytes& bytes) {
        writeSecretFile(dir.file(name), bytes);
        return dir.file(name);
    }

    LogCapture log;  // outlives every endpoint of a test
    TempDir dir;
    Bytes secretBytes = randomBytes(32);
    std::string secret = writeSecret("secret", secretBytes);
};

Bytes numbered(std::size_t index, std::size_t size) {
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(index * 31 + i);
    if (size >= 4) {
        message[0] = static_cast<std::uint8_t>(index);
        message[1] = static_cast<std::uint8_t>(index >> 8);
    }
    return message;
}

// An observer that removes itself from inside its first receive callback.
struct SelfRemover : Recorder {
    VeltroVirtualChannel::VirtualChannel* channel = nullptr;
    void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) override {
        Recorder::OnVirtualChannelReceiveData(data, size);
        channel->RemoveObserver(this);
    }
};

TEST_F(SockBridgeTest, CarriesWholeMessagesBothWaysInOrder) {
    SelfRemover selfRemover;
    Endpoint listener;
    // The listener answers every message from inside its receive callback.
    listener.recorder.onData = [&](const Bytes& message) { listener.send(message); };
    Endpoint connector;
    startConnector(connector, startListener(listener));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    ASSERT_TRUE(connector.recorder.waitForAvailability(true));
    EXPECT_TRUE(listener.bridge->IsAvailable());
    EXPECT_TRUE(connector.bridge->IsAvailable());

    selfRemover.channel = connector.bridge.get();
    // Added while the connection is up: it gets its own report of true.
    connector.bridge->AddObserver(&selfRemover);
    EXPECT_TRUE(selfRemover.waitForAvailability(true));

    std::vector<Bytes> sent;
    const std::vector<std::size_t> sizes{0, 1, 5 * 1024 * 1024 + 3, 100, 70000};
    for (std::size_t i = 0; i < 300; ++i) sent.push_back(numbered(i, i < sizes.size() ? sizes[i] : 16 + i % 50));
    // Two sending threads would interleave; one thread keeps the order known.
    for (const auto& message : sent) connector.send(message);

    ASSERT_TRUE(connector.recorder.waitForMessages(sent.size(), 30000ms));
    EXPECT_EQ(listener.recorder.messages(), sent);
    EXPECT_EQ(connector.recorder.messages(), sent);  // the echoes
    EXPECT_EQ(selfRemover.messageCount(), 1u);
    EXPECT_TRUE(log.contains("authenticated, records (VSB3)")) << logText();

    // Closing one side: the other reports the loss; each object reports its
    // own shutdown to its observers when it goes.
    connector.bridge.reset();
    EXPECT_EQ(connector.recorder.shutdowns(), 1);
    EXPECT_EQ(connector.recorder.availability(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(listener.recorder.waitForAvailability(false));
    EXPECT_FALSE(listener.bridge->IsAvailable());
    listener.bridge.reset();
    EXPECT_EQ(listener.recorder.shutdowns(), 1);
    EXPECT_EQ(listener.recorder.availability(), (std::vector<bool>{true, false}));
}

TEST_F(SockBridgeTest, ConnectorReconnectsWhenAListenerComesBack) {
    auto first = std::make_unique<Endpoint>();
    const std::uint16_t port = startListener(*first, "first");
    Endpoint connector;
    startConnector(connector, port);
    ASSERT_TRUE(connector.recorder.waitForAvailability(true));
    ASSERT_TRUE(first->recorder.waitForAvailability(true));

    first.reset();
    ASSERT_TRUE(connector.recorder.waitForAvailability(false));
    // Let it be refused a few times, backing off, before a listener is back.
    ASSERT_TRUE(waitUntil([&] { return log.count("cannot connect to 127.0.0.1:") >= 3; }, 10000ms)) << logText();

    Endpoint second;
    startListener(second, "second", {}, port);
    ASSERT_TRUE(connector.recorder.waitForAvailability(true, 15000ms));
    ASSERT_TRUE(second.recorder.waitForAvailability(true));
    EXPECT_EQ(connector.recorder.availability(), (std::vector<bool>{true, false, true}));
    connector.send(textBytes("again"));
    ASSERT_TRUE(second.recorder.waitForMessages(1));
    EXPECT_EQ(second.recorder.messages()[0], textBytes("again"));
    EXPECT_EQ(connector.figure("connections"), 2);
    EXPECT_EQ(connector.figure("reconnects"), 1);
    // Counted once the write returned, which may be after the listener has
    // the message.
    EXPECT_TRUE(waitUntil([&] { return connector.figure("frames_out") == 1; })) << connector.figure("frames_out");
    EXPECT_EQ(second.figure("frames_in"), 1);
    EXPECT_EQ(second.figure("reconnects"), 0);
}

TEST_F(SockBridgeTest, DifferentSecretsNeverConnect) {
    Endpoint listener;
    Endpoint connector;
    startConnector(connector, startListener(listener), "connect", writeSecret("other", randomBytes(32)));
    // Both sides refuse the other's proof, at least once each.
    ASSERT_TRUE(waitUntil([&] { return log.count("proof does not match") >= 2; }, 10000ms));
    connector.send(textBytes("not delivered"));
    EXPECT_TRUE(listener.recorder.availability().empty());
    EXPECT_TRUE(connector.recorder.availability().empty());
    EXPECT_FALSE(connector.bridge->IsAvailable());
    EXPECT_EQ(listener.recorder.messageCount(), 0u);
    EXPECT_TRUE(log.contains("SendData: not connected"));
    EXPECT_GE(listener.figure("failed_handshakes"), 1);
    EXPECT_GE(connector.figure("failed_handshakes"), 1);
    EXPECT_EQ(connector.figure("connections"), 0);
    EXPECT_EQ(connector.figure("discarded"), 1);
}

TEST_F(SockBridgeTest, RefusesToStartWithoutAUsableSecretOrConfiguration) {
    struct Case {
        const char* name;
        std::function<std::string()> makeConfig;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"short secret",
         [&] {
             writeSecret("short", randomBytes(31));
             return writeConfig(dir.file("a.conf"), {"secret = short"});
         },
         "refusing to connect: the secret file"},
        {"secret readable by others",
         [&] {
             writeReadableFile(dir.file("shared"), randomBytes(32));
             return writeConfig(dir.file("b.conf"), {"secret = shared"});
         },
         "is accessible by group or others ("},
        {"no secret file", [&] { return writeConfig(dir.file("c.conf"), {"secret = nowhere"}); },
         "refusing to connect: cannot open the secret file"},
        {"bad configuration", [&] { return writeConfig(dir.file("d.conf"), {"mode = both"}); },
         "not started: " },
        {"missing configuration", [&] { return dir.file("missing.conf"); }, "cannot open the configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Recorder recorder;
        SockBridge bridge(c.makeConfig());
        bridge.AddObserver(&recorder);
        EXPECT_FALSE(bridge.Start());
        EXPECT_EQ(log.count(c.logged), 1u);
        EXPECT_FALSE(bridge.IsAvailable());
        bridge.RemoveObserver(&recorder);
    }
}

// --- A raw peer on the other end ---------------------------------------------

TEST_F(SockBridgeTest, SpeaksTheDocumentedWireFormat) {
    Endpoint listener;
    const std::uint16_t port = startListener(listener);
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    // Frames may follow the proof in the same write.
    ASSERT_TRUE(peer.handshake(secretBytes, {textBytes("one"), Bytes{}, textBytes("three")}));
    ASSERT_TRUE(listener.recorder.waitForMessages(3));
    EXPECT_EQ(listener.recorder.messages(), (std::vector<Bytes>{textBytes("one"), Bytes{}, textBytes("three")}));
    EXPECT_EQ(listener.recorder.availability(), std::vector<bool>{true});

    const Bytes big = numbered(7, 300000);
    listener.send(big);
    listener.send(textBytes("after"));
    EXPECT_EQ(peer.receiveFrame(), big);
    EXPECT_EQ(peer.receiveFrame(), textBytes("after"));

    // The library offers records in its nonce; this peer, built to VSB2, does
    // not: a burst of small messages still goes one frame each.
    EXPECT_EQ(Bytes(peer.libraryNonce().end() - 8, peer.libraryNonce().end()), textBytes("VSB3 rec"));
    EXPECT_FALSE(peer.records());
    for (std::size_t i = 0; i < 50; ++i) listener.send(numbered(i, 10));
    for (std::size_t i = 0; i < 50; ++i) ASSERT_EQ(peer.receiveFrame(), numbered(i, 10)) << i;

    // One peer at a time: a second connection is closed at once.
    RawPeer second(port);
    ASSERT_TRUE(second.connected());
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(log.contains("is connected (one peer at a time)"));
    listener.send(textBytes("still here"));
    EXPECT_EQ(peer.receiveFrame(), textBytes("still here"));
}

// A peer that offers records too: several whole messages per frame each way.
TEST_F(SockBridgeTest, SpeaksRecordsWithAPeerThatOffersThem) {
    Endpoint listener;
    RawPeer peer(startListener(listener));
    ASSERT_TRUE(peer.connected());
    const std::vector<Bytes> first{textBytes("one"), Bytes{}, numbered(2, 40000)};
    ASSERT_TRUE(peer.handshake(secretBytes, {RawPeer::record(first)}, true));
    ASSERT_TRUE(peer.records());
    ASSERT_TRUE(listener.recorder.waitForMessages(3));
    EXPECT_EQ(listener.recorder.messages(), first);

    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < 500; ++i) sent.push_back(numbered(i, i % 100 == 7 ? 70000 : i % 40));
    for (const auto& message : sent) listener.send(message);
    EXPECT_EQ(peer.receiveMessages(sent.size()), sent);
}

// SendData writes a lone message on its own thread when the link is quiet and
// queues it for the I/O thread otherwise. Paced and bursty messages of every
// size, the socket filling while the peer does not read (so that a write made
// at once is cut short and finished by the I/O thread), arrive whole and in
// order under either wire version: a frame sealed out of order would not open.
TEST_F(SockBridgeTest, MessagesSentAtOnceAndQueuedKeepOneOrder) {
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "VSB3" : "VSB2");
        Endpoint listener;
        RawPeer peer(startListener(listener, records ? "records" : "frames"));
        ASSERT_TRUE(peer.handshake(secretBytes, {}, records));
        ASSERT_TRUE(listener.recorder.waitForAvailability(true));

        const std::vector<std::size_t> sizes{0, 1, 64, QUICK_SEND_MAX, QUICK_SEND_MAX + 1, 1000, 300000};
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < 400; ++i) sent.push_back(numbered(i, sizes[i % sizes.size()]));
        std::thread sender([&] {
            for (std::size_t i = 0; i < sent.size(); ++i) {
                // Every fourth message after a pause: the link is quiet then.
                if (i % 4 == 0) std::this_thread::sleep_for(QUIET_LINK_GAP * 4);
                listener.send(sent[i]);
            }
        });
        // Not reading until the sender is done fills the sockets' buffers.
        sender.join();
        EXPECT_EQ(peer.receiveMessages(sent.size(), 30000ms), sent);
        EXPECT_TRUE(waitUntil([&] { return listener.figure("frames_out") == static_cast<long long>(sent.size()); }))
            << listener.bridge->figuresLine();
        EXPECT_GT(listener.figure("sent_at_once"), 0);
        EXPECT_LT(listener.figure("sent_at_once"), static_cast<long long>(sent.size()));
        EXPECT_EQ(listener.figure("discarded"), 0);
    }
}

// A lone message on a quiet link is handed to the observers by the I/O thread
// itself; messages that come together wait for the callback thread. However
// slow a callback is, one runs at a time and the order holds across both
// ways: a lone message that comes while earlier ones wait, or while the last
// of them is still in its callback, waits behind them.
TEST_F(SockBridgeTest, MessagesDeliveredAtOnceAndQueuedKeepOneOrder) {
    constexpr std::uint8_t kSlow = 0xEE;  // in byte 2: the callback takes 2 ms
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Endpoint listener;
    listener.recorder.onData = [&](const Bytes& message) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (message[2] == kSlow) std::this_thread::sleep_for(2ms);
        inside.fetch_sub(1);
    };
    RawPeer peer(startListener(listener));
    ASSERT_TRUE(peer.handshake(secretBytes, {}, true));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    // It removes itself from inside its first callback, which is run by the
    // I/O thread: that must not wait for itself.
    SelfRemover selfRemover;
    selfRemover.channel = listener.bridge.get();
    listener.bridge->AddObserver(&selfRemover);
    ASSERT_TRUE(selfRemover.waitForAvailability(true));

    std::vector<Bytes> sent;
    const auto message = [&](bool slow) {
        sent.push_back(numbered(sent.size(), 16));
        if (slow) sent.back()[2] = kSlow;
        return peer.frame(RawPeer::record({sent.back()}));
    };
    const auto burst = [&](std::size_t slowAt) {
        Bytes frames;
        for (std::size_t i = 0; i < 5; ++i) {
            const Bytes frame = message(i == slowAt);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        return frames;
    };
    const auto quietPause = [] { std::this_thread::sleep_for(QUIET_RECEIVE_GAP * 4); };
    for (std::size_t group = 0; group < 20; ++group) {
        // Everything delivered and the link quiet: this one goes at once.
        ASSERT_TRUE(listener.recorder.waitForMessages(sent.size()));
        quietPause();
        ASSERT_TRUE(peer.send(message(false)));
        ASSERT_TRUE(listener.recorder.waitForMessages(sent.size()));
        // The next comes while the first of a burst is in its callback and
        // the rest wait, or while the last of one is in its callback.
        ASSERT_TRUE(peer.send(burst(group % 2 == 0 ? 0 : 4)));
        quietPause();
        ASSERT_TRUE(peer.send(message(false)));
    }
    ASSERT_TRUE(listener.recorder.waitForMessages(sent.size(), 30000ms));
    EXPECT_EQ(listener.recorder.messages(), sent);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(selfRemover.messageCount(), 1u);
    EXPECT_FALSE(log.contains("RemoveObserver: a callback into the observer has not returned")) << logText();
    EXPECT_GT(listener.figure("delivered_at_once"), 0) << listener.bridge->figuresLine();
    EXPECT_LE(listener.figure("delivered_at_once"), 40) << listener.bridge->figuresLine();
}

// The I/O thread delivers nothing itself while messages wait to be sent: it
// has them to write, and a callback that sent from there could not wait for
// room, as nobody else drains the buffer.
TEST_F(SockBridgeTest, NoMessageIsDeliveredAtOnceWhileMessagesWaitToBeSent) {
    Endpoint listener;
    RawPeer peer(startListener(listener));
    ASSERT_TRUE(peer.handshake(secretBytes, {}, true));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    // The peer reads nothing: 24 MiB are more than the sockets' buffers take,
    // and less than the send buffer's bound.
    const Bytes chunk(4 * 1024 * 1024, 0x5A);
    for (int i = 0; i < 6; ++i) listener.send(chunk);
    ASSERT_GT(listener.figure("send_buffer_bytes"), 0) << listener.bridge->figuresLine();

    std::this_thread::sleep_for(QUIET_RECEIVE_GAP * 4);
    ASSERT_TRUE(peer.send(peer.frame(RawPeer::record({textBytes("alone")}))));
    ASSERT_TRUE(listener.recorder.waitForMessages(1));
    EXPECT_EQ(listener.figure("delivered_at_once"), 0) << listener.bridge->figuresLine();
}

// Messages that wait together go out in records of several; once they are
// all out, the send buffer's count is back at 0, so that the next lone
// message is written at once by SendData and a lone message that comes in is
// handed on at once by the I/O thread. Catches: a record that gives back
// less room than its messages took in the queue (the count never returns to
// 0, and the I/O thread never again hands a message on itself).
TEST_F(SockBridgeTest, AfterRecordsOfSeveralMessagesTheSendBufferIsEmptyAndALoneMessageGoesAtOnce) {
    Endpoint listener;
    RawPeer peer(startListener(listener));
    ASSERT_TRUE(peer.handshake(secretBytes, {}, true));
    ASSERT_TRUE(peer.records());
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    // The peer does not read yet: behind 8 MiB, more than the sockets'
    // buffers take, small messages wait together in the send buffer.
    std::vector<Bytes> sent;
    for (int i = 0; i < 2; ++i) sent.push_back(numbered(sent.size(), 4 * 1024 * 1024));
    for (int i = 0; i < 300; ++i) sent.push_back(numbered(sent.size(), 20 + i % 30));
    for (const Bytes& message : sent) listener.send(message);
    ASSERT_GT(listener.figure("send_buffer_bytes"), 0) << listener.bridge->figuresLine();

    std::vector<Bytes> received;
    std::size_t frames = 0;
    std::vector<RecordEntry> entries;
    while (received.size() < sent.size()) {
        const auto frame = peer.receiveFrame(10000ms);
        ASSERT_TRUE(frame) << received.size() << " of " << sent.size() << " received";
        ASSERT_TRUE(splitRecord(frame->data(), frame->size(), entries));
        for (const RecordEntry& entry : entries) {
            const auto first = frame->begin() + static_cast<std::ptrdiff_t>(entry.offset);
            received.emplace_back(first, first + static_cast<std::ptrdiff_t>(entry.size));
        }
        ++frames;
    }
    EXPECT_EQ(received, sent);
    EXPECT_LT(frames, sent.size() / 2) << "the small messages did not share records";
    EXPECT_TRUE(waitUntil([&] { return listener.figure("send_buffer_bytes") == 0; }))
        << listener.bridge->figuresLine();

    std::this_thread::sleep_for(QUIET_LINK_GAP * 4);
    const long long sentAtOnce = listener.figure("sent_at_once");
    listener.send(textBytes("alone out"));
    EXPECT_EQ(listener.figure("sent_at_once"), sentAtOnce + 1) << listener.bridge->figuresLine();
    EXPECT_EQ(peer.receiveMessages(1), std::vector<Bytes>{textBytes("alone out")});
    std::this_thread::sleep_for(QUIET_RECEIVE_GAP * 4);
    ASSERT_TRUE(peer.send(peer.frame(RawPeer::record({textBytes("alone in")}))));
    ASSERT_TRUE(listener.recorder.waitForMessages(1));
    EXPECT_EQ(listener.figure("delivered_at_once"), 1) << listener.bridge->figuresLine();
}

// On the thread that drains it, push never waits for room: nobody else would
// make it. It queues beyond the bound instead; any other thread waits.
TEST(SendBufferTest, ThePushOfTheDrainingThreadNeverWaits) {
    SendBuffer buffer(sockLogger());
    std::uint64_t dropped = 0;
    buffer.open(dropped);
    ASSERT_EQ(buffer.push(SendBuffer::Frame(SEND_BUFFER_SIZE), 1), SendBuffer::Pushed::QueuedFirst);
    std::thread([&] {
        buffer.drainedOnThisThread();
        EXPECT_EQ(buffer.push(SendBuffer::Frame(100), 1), SendBuffer::Pushed::Queued);
    }).join();
    EXPECT_EQ(buffer.queuedBytes(), SEND_BUFFER_SIZE + 100);
    EXPECT_EQ(buffer.push(SendBuffer::Frame(100), 1), SendBuffer::Pushed::Stalled);  // after SEND_BUFFER_WAIT
}

// A connection lost while messages go out, some written at once and some
// queued: every message is counted, either written or discarded.
TEST_F(SockBridgeTest, EveryMessageIsCountedWhenTheConnectionGoesMidStream) {
    Endpoint listener;
    auto peer = std::make_unique<RawPeer>(startListener(listener));
    ASSERT_TRUE(peer->handshake(secretBytes, {}, true));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));

    std::atomic<long long> sent{0};
    std::atomic<bool> stop{false};
    const auto allCounted = [&] { return listener.figure("frames_out") + listener.figure("discarded") == sent.load(); };
    std::thread sender([&] {
        for (std::size_t i = 0; !stop.load(); ++i) {
            // Mostly after a pause, once the I/O thread has written what was
            // queued (it may wake late where threads wake slowly), so that
            // most go out at once; every fifth follows closely and is queued.
            if (i % 5 != 0) {
                waitUntil([&] { return stop.load() || allCounted(); }, 1000ms);
                std::this_thread::sleep_for(QUIET_LINK_GAP * 2);
            }
            listener.send(numbered(i, 100));
            ++sent;
        }
    });
    const bool bothWays = waitUntil([&] { return listener.figure("sent_at_once") > 20 && sent.load() > 100; }, 10000ms);
    peer.reset();
    const bool down = listener.recorder.waitForAvailability(false);
    stop = true;
    sender.join();
    EXPECT_TRUE(bothWays) << listener.bridge->figuresLine();
    EXPECT_TRUE(down);
    EXPECT_TRUE(waitUntil(allCounted)) << sent.load() << " sent; " << listener.bridge->figuresLine();
}

// What a connection's peer sent and the observers have not taken when it
// closes goes with it: the report of its end comes next, not after a backlog,
// and the next connection's messages come without waiting for one.
TEST_F(SockBridgeTest, AClosedConnectionsBacklogGoesWithIt) {
    Endpoint listener;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    std::atomic<int> taken{0};
    listener.recorder.onData = [&](const Bytes&) {
        ++taken;
        std::unique_lock lock(gateMutex);
        gateChanged.wait_for(lock, 10000ms, [&] { return open; });
    };
    const std::uint16_t port = startListener(listener);
    {
        RawPeer peer(port);
        ASSERT_TRUE(peer.handshake(secretBytes, {}, true));
        ASSERT_TRUE(listener.recorder.waitForAvailability(true));
        std::vector<Bytes> backlog;
        for (std::size_t i = 0; i < 100; ++i) backlog.push_back(numbered(i, 8));
        ASSERT_TRUE(peer.send(peer.frame(RawPeer::record(backlog))));
        ASSERT_TRUE(waitUntil([&] { return taken.load() == 1; }));
    }
    EXPECT_TRUE(waitUntil([&] { return listener.figure("received_discarded") == 99; })) << listener.bridge->figuresLine();
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    EXPECT_TRUE(listener.recorder.waitForAvailability(false));
    RawPeer next(port);
    ASSERT_TRUE(next.handshake(secretBytes, {}, true));
    ASSERT_TRUE(next.send(next.frame(RawPeer::record({textBytes("next")}))));
    ASSERT_TRUE(listener.recorder.waitForMessages(2));
    EXPECT_EQ(taken.load(), 2);
    EXPECT_EQ(listener.recorder.messages().back(), textBytes("next"));
    EXPECT_EQ(listener.recorder.availability(), (std::vector<bool>{true, false, true}));
}

// A record that opens but does not hold whole messages closes the connection;
// none of its messages is delivered, not even a whole one before the fault.
TEST_F(SockBridgeTest, MalformedRecordsCloseTheConnectionWithNothingOfThemDelivered) {
    Endpoint listener;
    const std::uint16_t port = startListener(listener);
    const Bytes whole = RawPeer::record({textBytes("whole")});
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"empty", Bytes{}},
        {"a length cut short", join(whole, Bytes{1, 0})},
        {"a length beyond the end", join(whole, Bytes{9, 0, 0, 0, 'x'})},
        {"a last length with nothing after it", join(whole, Bytes{1, 0, 0, 0})},
        {"one message too many", Bytes(4 * (MAX_RECORD_MESSAGES + 1), 0)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        RawPeer peer(port);
        ASSERT_TRUE(peer.handshake(secretBytes, {RawPeer::record({numbered(i, 8)})}, true));
        ASSERT_TRUE(listener.recorder.waitForMessages(i + 1));
        ASSERT_TRUE(peer.send(peer.frame(cases[i].second)));
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_TRUE(log.waitFor("a record is malformed"));
        EXPECT_TRUE(listener.recorder.waitForAvailability(false));
        EXPECT_EQ(listener.recorder.messageCount(), i + 1);
        EXPECT_EQ(listener.recorder.messages().back(), numbered(i, 8));
        log.clear();
    }
    // The largest count is a record like any other.
    RawPeer peer(port);
    ASSERT_TRUE(peer.handshake(secretBytes, {Bytes(4 * MAX_RECORD_MESSAGES, 0)}, true));
    EXPECT_TRUE(listener.recorder.waitForMessages(cases.size() + MAX_RECORD_MESSAGES));
}

// Empty messages hold memory too while they wait for the callbacks: a flood
// of them (4096 in a record of 16 KiB) pauses reading before it grows without
// bound.
TEST(CallbackQueueTest, AFloodOfEmptyMessagesPausesReading) {
    CallbackQueue queue(sockLogger(), "test-cb", [] {});
    std::size_t delivered = 0;
    while (queue.receiveRoom() && delivered < 2'000'000) {
        std::vector<Received> record(MAX_RECORD_MESSAGES);
        queue.deliver(record);
        delivered += MAX_RECORD_MESSAGES;
    }
    EXPECT_FALSE(queue.receiveRoom()) << delivered << " empty messages waiting";
    EXPECT_EQ(queue.shutdown(), delivered);
}

// A received message holds its memory until its callback has returned, and
// the frame being read holds its own: reading pauses while both together
// pass the bound, and goes on once the callback returns. A frame larger than
// the bound is read while nothing else is held.
TEST(CallbackQueueTest, AMessageCountsUntilItsCallbackReturnsAndTheFrameInProgressToo) {
    std::promise<void> resumed;
    CallbackQueue queue(sockLogger(), "test-cb", [&] { resumed.set_value(); });
    std::promise<void> entered;
    std::promise<void> release;
    Recorder recorder;
    recorder.onData = [&, released = release.get_future().share()](const Bytes&) {
        entered.set_value();
        released.wait();
    };
    queue.addObserver(&recorder);
    constexpr std::size_t kHalf = RECEIVE_BUFFER_SIZE / 2;
    EXPECT_TRUE(queue.receiveRoom(4 * RECEIVE_BUFFER_SIZE)) << "nothing else held";
    std::vector<Received> one(1);
    one.front().buffer.assign(kHalf, 7);
    queue.deliver(one);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(queue.receiveRoom(0));
    EXPECT_FALSE(queue.receiveRoom(kHalf)) << "the message in its callback and the frame in progress";
    release.set_value();
    ASSERT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(queue.receiveRoom(kHalf));
    queue.removeObserver(&recorder);
    EXPECT_EQ(queue.shutdown(), 0u);
}

// A lone message that the I/O thread may hand on itself waits behind the
// messages still queued for the callback thread, however late that thread
// takes them: here it has not even woken for them yet (they came before the
// first observer). Tried many times, as the callback thread wakes within
// microseconds. Catches: a hand-on that looks only whether a callback runs,
// not whether messages wait, and overtakes them (out of order under load).
TEST(CallbackQueueTest, ALoneMessageNeverOvertakesMessagesQueuedForTheCallbackThread) {
    const auto message = [](std::size_t i) { return Received{numbered(i, 16), 0}; };
    for (int attempt = 0; attempt < 200; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Recorder recorder;
        CallbackQueue queue(sockLogger(), "test-cb", [] {});
        std::vector<Received> waiting{message(0), message(1), message(2)};
        EXPECT_FALSE(queue.deliver(waiting, true));  // no observer yet: they wait
        queue.addObserver(&recorder);
        std::vector<Received> lone{message(3)};
        // Handed on here only once the callback thread has taken them all.
        queue.deliver(lone, true);
        ASSERT_TRUE(recorder.waitForMessages(4));
        EXPECT_EQ(recorder.messages(), (std::vector<Bytes>{numbered(0, 16), numbered(1, 16), numbered(2, 16),
                                                           numbered(3, 16)}));
        queue.shutdown();
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(SockBridgeTest, BadInputFromThePeerClosesTheConnection) {
    struct Case {
        const char* name;
        bool authenticate;
        Bytes bytes;
        const char* logged;
    };
    const std::uint32_t tooLong = MAX_SEALED_FRAME_SIZE + 1;
    const std::vector<Case> cases{
        {"garbage instead of a hello", false, textBytes("GET / HTTP/1.1\r\nHost: example\r\n\r\n...."),
         "does not start with \"VSB2\""},
        {"the previous version's hello", false, [] {
             Bytes bytes = textBytes("VSB1");
             const Bytes rest = randomBytes(32);
             bytes.insert(bytes.end(), rest.begin(), rest.end());
             return bytes;
         }(),
         "does not start with \"VSB2\""},
        {"wrong proof", false, [] {
             Bytes bytes = textBytes("VSB2");
             const Bytes rest = randomBytes(32 + 32);
             bytes.insert(bytes.end(), rest.begin(), rest.end());
             return bytes;
         }(),
         "proof does not match"},
        {"oversized frame", true,
         Bytes{static_cast<std::uint8_t>(tooLong), static_cast<std::uint8_t>(tooLong >> 8),
               static_cast<std::uint8_t>(tooLong >> 16), static_cast<std::uint8_t>(tooLong >> 24), 1, 2, 3},
         "exceeds the maximum"},
        {"length 0xFFFFFFFF", true, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, "a frame of 4294967295 bytes exceeds the maximum"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // A listener of its own for each case: failed handshakes are logged
        // at most once a second per listener.
        Endpoint listener;
        const std::uint16_t port = startListener(listener, "listen" + std::to_string(index++));
        RawPeer peer(port);
        ASSERT_TRUE(peer.connected());
        if (c.authenticate) {
            ASSERT_TRUE(peer.handshake(secretBytes));
            ASSERT_TRUE(listener.recorder.waitForAvailability(true));
        }
        ASSERT_TRUE(peer.send(c.bytes));
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_TRUE(log.waitFor(c.logged)) << c.logged;
        if (c.authenticate) {
            EXPECT_TRUE(listener.recorder.waitForAvailability(false));
            EXPECT_EQ(listener.recorder.availability(), (std::vector<bool>{true, false}));
        } else {
            EXPECT_TRUE(listener.recorder.availability().empty());
        }
        EXPECT_EQ(listener.recorder.messageCount(), 0u);

        // Still serving: a proper peer gets through afterwards.
        RawPeer good(port);
        ASSERT_TRUE(good.handshake(secretBytes, {textBytes("ok")}));
        ASSERT_TRUE(listener.recorder.waitForMessages(1));
        EXPECT_EQ(listener.recorder.messages(), std::vector<Bytes>{textBytes("ok")});
    }
}

// A frame that does not open closes the connection at once: neither it nor
// anything after it is delivered; what came before it was.
TEST_F(SockBridgeTest, FramesThatDoNotOpenCloseTheConnectionBeforeDelivery) {
    Endpoint listener;
    const std::uint16_t port = startListener(listener);
    struct Case {
        const char* name;
        // What the peer sends after its good first frame `first`.
        std::function<Bytes(RawPeer&, const Bytes& first)> rest;
    };
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const std::vector<Case> cases{
        {"a byte of the message altered",
         [&](RawPeer& peer, const Bytes&) {
             Bytes altered = peer.frame(textBytes("altered"));
             altered[6] ^= 0x20;
             return join({altered, peer.frame(textBytes("after"))});
         }},
        {"the first frame replayed",
         [&](RawPeer& peer, const Bytes& first) { return join({first, peer.frame(textBytes("after"))}); }},
        {"two frames swapped",
         [&](RawPeer& peer, const Bytes&) {
             const Bytes second = peer.frame(textBytes("second"));
             const Bytes third = peer.frame(textBytes("third"));
             return join({third, second});
         }},
        {"a frame cut short, its length told so",
         [&](RawPeer& peer, const Bytes&) {
             Bytes cut = peer.frame(textBytes("cut short"));
             cut.pop_back();
             cut[0] = static_cast<std::uint8_t>(cut[0] - 1);
             return join({cut, peer.frame(textBytes("after"))});
         }},
        {"a frame not sealed",
         [&](RawPeer&, const Bytes&) { return RawPeer::plainFrame(textBytes("plain")); }},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        RawPeer peer(port);
        ASSERT_TRUE(peer.connected());
        const Bytes before = textBytes("before " + std::to_string(index++));
        ASSERT_TRUE(peer.handshake(secretBytes));
        const Bytes first = peer.frame(before);
        const Bytes rest = c.rest(peer, first);
        ASSERT_TRUE(peer.send(join({first, rest})));
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_TRUE(log.waitFor("a frame did not open"));
        ASSERT_TRUE(waitUntil([&] { return listener.recorder.availability().size() == 2 * index; }));
        EXPECT_FALSE(listener.recorder.availability().back());
        ASSERT_EQ(listener.recorder.messageCount(), index);
        EXPECT_EQ(listener.recorder.messages().back(), before);
    }
}

// Someone on the path relays the handshake of two real ends, then injects
// frames of its own: it saw both nonces but lacks the secret, so whatever it
// makes does not open, and the connection closes without delivering it.
TEST_F(SockBridgeTest, RelayedHandshakeGivesNoPowerToInjectFrames) {
    Endpoint listener;
    const std::uint16_t listenerPort = startListener(listener);
    RawListener relay;
    Endpoint connector;
    startConnector(connector, relay.port());
    struct Injection {
        const char* name;
        std::function<Bytes(const Bytes& connectingNonce, const Bytes& listeningNonce)> make;
    };
    const std::vector<Injection> injections{
        {"an unsealed frame", [](const Bytes&, const Bytes&) { return RawPeer::plainFrame(textBytes("forged")); }},
        {"a frame sealed with keys from the nonces and a guessed secret",
         [](const Bytes& connectingNonce, const Bytes& listeningNonce) {
             const auto key = frameKey(Bytes(32, 0), connectingNonce, listeningNonce, "VSB2 key C to S");
             return RawPeer::sealedFrame(key, 1, textBytes("forged"));
         }},
    };
    std::size_t genuine = 0;
    for (const auto& injection : injections) {
        SCOPED_TRACE(injection.name);
        log.clear();
        auto fromConnector = relay.accept();
        ASSERT_TRUE(fromConnector);
        RawPeer toListener(listenerPort);
        ASSERT_TRUE(toListener.connected());
        // The handshake, relayed byte for byte.
        const auto connectingHello = fromConnector->receive(HELLO_SIZE);
        ASSERT_TRUE(connectingHello && toListener.send(*connectingHello));
        const auto listeningHello = toListener.receive(HELLO_SIZE);
        ASSERT_TRUE(listeningHello && fromConnector->send(*listeningHello));
        const auto connectingProof = fromConnector->receive(PROOF_SIZE);
        ASSERT_TRUE(connectingProof && toListener.send(*connectingProof));
        const auto listeningProof = toListener.receive(PROOF_SIZE);
        ASSERT_TRUE(listeningProof && fromConnector->send(*listeningProof));
        ASSERT_TRUE(listener.recorder.waitForAvailability(true));
        // The connector has authenticated this connection (a message sent
        // before is dropped). Its reports cannot tell: the last connection's
        // "down" and this one's "up" cancel out when the observer has seen
        // neither yet, so the count of its connections does.
        ASSERT_TRUE(waitUntil([&] {
            return connector.figure("connections") == static_cast<long long>(genuine + 1) &&
                   connector.bridge->IsAvailable();
        }));

        // A genuine frame passes through the relay.
        connector.send(textBytes("genuine"));
        const auto header = fromConnector->receive(FRAME_HEADER_SIZE);
        ASSERT_TRUE(header);
        const std::size_t length = (*header)[0] | (*header)[1] << 8 | (*header)[2] << 16;  // a small frame
        const auto body = fromConnector->receive(length);
        ASSERT_TRUE(body && toListener.send(*header) && toListener.send(*body));
        ASSERT_TRUE(listener.recorder.waitForMessages(++genuine));

        const Bytes connectingNonce(connectingHello->begin() + 4, connectingHello->end());
        const Bytes listeningNonce(listeningHello->begin() + 4, listeningHello->end());
        ASSERT_TRUE(toListener.send(injection.make(connectingNonce, listeningNonce)));
        EXPECT_TRUE(toListener.waitClosed());
        EXPECT_TRUE(log.waitFor("a frame did not open"));
        ASSERT_TRUE(listener.recorder.waitForAvailability(false));
        EXPECT_EQ(listener.recorder.messages(), std::vector<Bytes>(genuine, textBytes("genuine")));
    }
}

// More silent connections than handshake slots, all still open: the real peer
// gets in well before their time-out, as the oldest unfinished handshake
// gives way to each newer connection.
TEST_F(SockBridgeTest, SilentConnectionsCannotKeepThePeerOut) {
    Endpoint listener;
    const std::uint16_t port = startListener(listener);
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (std::size_t i = 0; i < MAX_PENDING_HANDSHAKES + 2; ++i) {
        silent.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    // The newest silent ones hold every slot now.
    ASSERT_TRUE(silent.back()->receive(HELLO_SIZE));
    Endpoint connector;
    startConnector(connector, port);
    // Before the silent connections time out, which would let it in anyway.
    EXPECT_TRUE(connector.recorder.waitForAvailability(true, HANDSHAKE_TIMEOUT - 1000ms)) << logText();
    EXPECT_TRUE(listener.recorder.waitForAvailability(true));
    EXPECT_TRUE(log.contains("(the oldest) to make room for"));
    EXPECT_GE(listener.figure("refused"), 2);  // the two oldest gave way
    EXPECT_TRUE(silent.front()->waitClosed());
    connector.send(textBytes("in"));
    ASSERT_TRUE(listener.recorder.waitForMessages(1));
}

// A scan of the port: every refused connection is either logged or counted
// in a summary line, and the lines stay at about one a second.
TEST_F(SockBridgeTest, RefusedConnectionsAreLoggedAtABoundedRate) {
    Endpoint listener;
    const std::uint16_t port = startListener(listener);
    RawPeer peer(port);
    ASSERT_TRUE(peer.handshake(secretBytes));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    log.clear();
    constexpr std::size_t scans = 40;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < scans; ++i) {
        RawPeer scan(port);
        ASSERT_TRUE(scan.connected());
        EXPECT_TRUE(scan.waitClosed());
    }
    // Written lines and the counts of the summaries add up to every refusal.
    std::size_t written = 0;
    std::size_t counted = 0;
    std::size_t summaries = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            written = log.count("refusing the connection from");
            counted = 0;
            summaries = 0;
            for (const auto& line : log.lines()) {
                const auto at = line.message.find(" further refused connections were not logged");
                if (at == std::string::npos) continue;
                counted += std::stoul(line.message.substr(0, at));
                ++summaries;
            }
            return written + counted == scans;
        },
        5000ms))
        << written << " written, " << counted << " counted\n" << logText();
    EXPECT_GE(summaries, 1u);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(written + summaries, static_cast<std::size_t>(seconds.count()) + 2);
    listener.send(textBytes("still connected"));
    EXPECT_EQ(peer.receiveFrame(), textBytes("still connected"));
}

TEST_F(SockBridgeTest, SilentPeerIsClosedAfterTheHandshakeTimeOut) {
    Endpoint listener;
    RawPeer peer(startListener(listener));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.receive(HELLO_SIZE));  // the library's hello comes at once
    EXPECT_TRUE(peer.waitClosed(HANDSHAKE_TIMEOUT + 5000ms));
    EXPECT_TRUE(log.contains("no handshake from 127.0.0.1:"));
    EXPECT_TRUE(listener.recorder.availability().empty());
}

// A peer that stops reading: SendData never blocks for long; when the buffer
// stays full the connection is dropped and reported down.
TEST_F(SockBridgeTest, FullSendBufferDropsTheConnectionInsteadOfBlocking) {
    Endpoint listener;
    RawPeer peer(startListener(listener));
    ASSERT_TRUE(peer.handshake(secretBytes));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));

    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        const Bytes chunk(4 * 1024 * 1024, 0x5A);
        // Far more than the send buffer and the sockets' buffers together.
        for (int i = 0; i < 64 && listener.bridge->IsAvailable(); ++i) listener.send(chunk);
        senderDone = true;
    });
    EXPECT_TRUE(listener.recorder.waitForAvailability(false, 60000ms));
    EXPECT_TRUE(waitUntil([&] { return senderDone.load(); }, 30000ms));
    sender.join();
    EXPECT_TRUE(log.contains("the send buffer stayed full for 2000 ms"));
    EXPECT_TRUE(log.contains("unsent messages"));
    EXPECT_TRUE(peer.waitClosed(30000ms));
}

// --- Observers ---------------------------------------------------------------

struct BlockingObserver : Recorder {
    std::mutex* gate = nullptr;  // taken inside the receive callback
    std::atomic<bool> entered{false};
    void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) override {
        entered = true;
        std::lock_guard hold(*gate);
        Recorder::OnVirtualChannelReceiveData(data, size);
    }
};

TEST_F(SockBridgeTest, RemoveObserverWaitsForItsRunningCallback) {
    std::mutex gate;
    BlockingObserver blocking;
    blocking.gate = &gate;
    Endpoint listener;
    Endpoint connector;
    startConnector(connector, startListener(listener));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    ASSERT_TRUE(connector.recorder.waitForAvailability(true));

    std::unique_lock closed(gate);
    listener.bridge->AddObserver(&blocking);
    connector.send(textBytes("first"));
    ASSERT_TRUE(waitUntil([&] { return blocking.entered.load(); }));

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        listener.bridge->RemoveObserver(&blocking);
        removed = true;
    });
    EXPECT_FALSE(waitUntil([&] { return removed.load(); }, 300ms));
    // SendData does not wait for the running callback.
    listener.send(textBytes("meanwhile"));
    ASSERT_TRUE(connector.recorder.waitForMessages(1));
    closed.unlock();
    EXPECT_TRUE(waitUntil([&] { return removed.load(); }));
    remover.join();
    EXPECT_EQ(blocking.messageCount(), 1u);

    // No callback reaches it any more; the other observer still gets them.
    connector.send(textBytes("second"));
    ASSERT_TRUE(listener.recorder.waitForMessages(2));
    EXPECT_EQ(blocking.messageCount(), 1u);
}

// The agent holds its channel lock around RemoveObserver and takes the same
// lock inside its callbacks. The wait is bounded, so that this ends.
TEST_F(SockBridgeTest, RemoveObserverDoesNotDeadlockWithACallbackWaitingForTheCaller) {
    std::mutex channelLock;
    BlockingObserver agent;
    agent.gate = &channelLock;
    Endpoint listener;
    Endpoint connector;
    startConnector(connector, startListener(listener));
    ASSERT_TRUE(listener.recorder.waitForAvailability(true));
    ASSERT_TRUE(connector.recorder.waitForAvailability(true));

    listener.bridge->AddObserver(&agent);
    {
        std::lock_guard held(channelLock);
        connector.send(textBytes("reply to me"));
        ASSERT_TRUE(waitUntil([&] { return agent.entered.load(); }));
        listener.bridge->RemoveObserver(&agent);  // returns after REMOVE_OBSERVER_WAIT
    }
    EXPECT_TRUE(log.contains("RemoveObserver: a callback into the observer has not returned"));
    EXPECT_TRUE(agent.waitForMessages(1));
}

// --- The built library ---------------------------------------------------------

TEST_F(SockBridgeTest, BuiltLibraryCreatesAStartedChannel) {
    veltro::os::Result<veltro::os::Library> loaded =
        veltro::os::Library::load(veltro::os::widen(binDir() + "/../lib/SockBridge.dll"));
    ASSERT_TRUE(loaded) << loaded.status().reason();
    const veltro::os::Library& library = *loaded;
    auto create = reinterpret_cast<CreateInstanceFn>(library.symbol("CreateInstance"));
    ASSERT_NE(create, nullptr);

    // A refused configuration: no object, and a line that says why.
    writeConfig(dir.file("bad.conf"), {"port = 99999"});
    setEnvironment("VELTRO_SOCKBRIDGE_CONFIG", dir.file("bad.conf"));
    EXPECT_EQ(create(), nullptr);
    EXPECT_TRUE(log.contains("port must be a number from 0 to 65535"));

    const std::string portFile = dir.file("lib.port");
    writeConfig(dir.file("lib.conf"), {"port = 0", "secret = secret", "port_file = lib.port"});
    setEnvironment("VELTRO_SOCKBRIDGE_CONFIG", dir.file("lib.conf"));
    {
        Recorder recorder;
        std::unique_ptr<VeltroVirtualChannel::VirtualChannel> channel(create());
        unsetEnvironment("VELTRO_SOCKBRIDGE_CONFIG");
        ASSERT_NE(channel, nullptr);
        channel->AddObserver(&recorder);
        const Bytes early = textBytes("before any connection");
        channel->SendData(early.data(), static_cast<uint32_t>(early.size()), false);  // dropped, counted

        Endpoint connector;
        startConnector(connector, waitForPort(portFile));
        ASSERT_TRUE(recorder.waitForAvailability(true));
        ASSERT_TRUE(connector.recorder.waitForAvailability(true));
        EXPECT_TRUE(channel->IsAvailable());
        connector.send(textBytes("to the library"));
        ASSERT_TRUE(recorder.waitForMessages(1));
        const Bytes reply = textBytes("from the library");
        channel->SendData(reply.data(), static_cast<uint32_t>(reply.size()), true);
        ASSERT_TRUE(connector.recorder.waitForMessages(1));
        EXPECT_EQ(connector.recorder.messages()[0], reply);

        // Its figures, through the library's second export: one message each
        // way over one connection, each sealed and framed, so more bytes.
        auto figures = reinterpret_cast<ChannelFiguresFn>(library.symbol("ChannelFigures"));
        ASSERT_NE(figures, nullptr);
        char buffer[512];
        std::string line;
        // The reply counts out once its write returned, which may be after
        // the connector has it.
        EXPECT_TRUE(waitUntil([&] {
            line.assign(buffer, figures(channel.get(), buffer, sizeof buffer));
            return (" " + line + " ").find(" frames_out=1 ") != std::string::npos;
        })) << line;
        for (const char* field : {"available=1", "frames_out=1", "frames_in=1", "connections=1", "reconnects=0",
                                  "refused=0", "failed_handshakes=0", "send_buffer_bytes=0", "discarded=1"}) {
            EXPECT_NE((" " + line + " ").find(std::string(" ") + field + " "), std::string::npos) << field << " in " << line;
        }
        EXPECT_EQ(figures(channel.get(), buffer, 8), 8u);  // cut to the room given
        EXPECT_EQ(figures(nullptr, buffer, sizeof buffer), 0u);

        channel.reset();
        EXPECT_EQ(recorder.shutdowns(), 1);
        EXPECT_TRUE(connector.recorder.waitForAvailability(false));
    }
}

}  // namespace
