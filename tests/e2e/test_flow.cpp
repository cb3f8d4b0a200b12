// Flow control between two real agents over SockBridge on loopback: a writer
// faster than the far reader is held back on a stream that keeps every
// message, nothing else waits for it, and a stream that keeps the newest drops
// the oldest instead, counted. The far reader is `veltro-client read` writing
// into a pipe that the test drains only when it chooses: a stalled consumer.
#include <gtest/gtest.h>

#include <cstdio>

#include "E2eSupport.h"
#include "E2eSystem.h"
#include "TwoAgents.h"

using namespace veltro::test;
using namespace veltro::test::e2e;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMessageSize = 64;
// Far more than the receiving side holds (256 messages of room, or 1001 in
// its queue for a stream that keeps the newest, the reader's 64 waiting for
// its output, 1024 in the pipe), few enough for seconds.
constexpr uint32_t kMessages = 10000;

// `count` messages of kMessageSize bytes, each starting with its number in 8
// digits.
std::string numberedMessages(uint32_t count, char fill) {
    std::string all;
    all.reserve(count * kMessageSize);
    for (uint32_t i = 0; i < count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%08u", i);
        all += number;
        all.append(kMessageSize - 8, fill);
    }
    return all;
}

// Whether `received` is whole messages of `sent`, in their order, none twice.
::testing::AssertionResult inOrderFrom(const std::string& received, const std::string& sent) {
    if (received.size() % kMessageSize != 0) return ::testing::AssertionFailure() << received.size() << " bytes";
    std::size_t from = 0;
    for (std::size_t at = 0; at < received.size(); at += kMessageSize) {
        const std::string message = received.substr(at, kMessageSize);
        const std::size_t found = sent.find(message, from);
        if (found == std::string::npos || found % kMessageSize != 0) {
            return ::testing::AssertionFailure() << "message " << at / kMessageSize << " (" << message.substr(0, 8)
                                                 << ") out of order, damaged or twice";
        }
        from = found + kMessageSize;
    }
    return ::testing::AssertionSuccess();
}

class FlowControl : public EndToEnd {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "a stalled reader here is one writing into a FIFO that the test holds; Windows has none";
#endif
    }

    // A burst of kMessages from a writer on the peer's side to a reader on
    // the host's side whose output is a pipe that the test holds.
    struct Burst {
        std::string stream;
        std::unique_ptr<HeldPipe> pipe;
        std::unique_ptr<ChildProcess> reader;
        std::unique_ptr<ChildProcess> writer;
        std::string sent;
        std::string received;
        std::string readErrors() const { return readFile(readErr); }
        std::string writeErrors() const { return readFile(writeErr); }
        std::string readErr;
        std::string writeErr;
    };
    // Starts the reader, waits until its stream is up, then starts the
    // writer; `readArgs` and `writeArgs` are added to their command lines.
    void startBurst(Burst& burst, const std::string& stream, const std::vector<std::string>& readArgs,
                    const std::vector<std::string>& writeArgs) {
        burst.stream = stream;
        const std::string fifo = host.file(stream + ".fifo");
        burst.pipe = HeldPipe::make(fifo);
        ASSERT_TRUE(burst.pipe) << fifo;
        burst.readErr = host.file(stream + ".read.err");
        burst.writeErr = peer.file(stream + ".write.err");
        std::vector<std::string> read = {"read", "--stream", stream, "--out", fifo, "--ready-file",
                                         host.file(stream + ".ready")};
        read.insert(read.end(), readArgs.begin(), readArgs.end());
        burst.reader = host.startTool(read, host.file(stream + ".read.out"), burst.readErr);
        ASSERT_TRUE(waitUntil([&] { return !readFile(host.file(stream + ".ready")).empty(); }, kLong))
            << burst.readErrors();
        burst.sent = numberedMessages(kMessages, static_cast<char>('a' + stream.size() % 26));
        writeFile(peer.file(stream + ".in"), burst.sent);
        std::vector<std::string> write = {"write", "--stream", stream, "--in", peer.file(stream + ".in"),
                                          "--message-size", std::to_string(kMessageSize)};
        write.insert(write.end(), writeArgs.begin(), writeArgs.end());
        burst.writer = peer.startTool(write, peer.file(stream + ".write.out"), burst.writeErr);
    }
    // Whether the peer agent holds the burst's writer back: a message of it
    // has waited for room at the host for a second (a fast reader makes a
    // message wait a moment now and then, never that long).
    bool heldBack(const Burst& burst) {
        return waitUntil(
            [&] {
                const int64_t since = peer.number(burst.stream, "waiting_for_room_ms");
                const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
                return since > 0 && now - since >= 1000;
            },
            kLong);
    }
    static bool running(ChildProcess& child) { return !child.waitExit(0ms).has_value(); }
    // Both agents connected and agreed on flow control.
    void startFlowControlled(NotificationLog& hostInfo) {
        ASSERT_NO_FATAL_FAILURE(startConnected(hostInfo));
        EXPECT_TRUE(waitUntil([&] { return peer.figure("", "flow_control") == "\"on\""; }, kLong));
        EXPECT_EQ(host.figure("", "flow_control"), "\"on\"");
    }
};

}  // namespace

// The reader stalls, then catches up. A stream that keeps all (by its kind,
// or because the writer asked) holds its writer back and loses nothing; one
// that keeps the newest lets the writer finish and drops the oldest at the
// host, counted.
TEST_F(FlowControl, AStalledReaderHoldsBackAWriterThatKeepsAllAndLosesNothing) {
    struct Case {
        const char* stream;
        std::vector<std::string> writeArgs;
        bool keepsAll;
    };
    const Case cases[] = {
        {"Generic-slow-reader-01", {}, true},
        {"Media-slow-reader-0001", {"--delivery", "all"}, true},
        {"Media-keeps-newest-001", {}, false},
    };
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startFlowControlled(hostInfo));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.stream);
            Burst burst;
            const std::vector<std::string> readArgs =
                c.keepsAll ? std::vector<std::string>{"--messages", std::to_string(kMessages)}
                           : std::vector<std::string>{"--idle", "2000"};
            ASSERT_NO_FATAL_FAILURE(startBurst(burst, c.stream, readArgs, c.writeArgs));
            if (c.keepsAll) {
                ASSERT_TRUE(heldBack(burst)) << burst.writeErrors();
                EXPECT_TRUE(running(*burst.writer)) << burst.writeErrors();
                EXPECT_EQ(peer.figure(c.stream, "delivery"), "\"all\"");
                EXPECT_EQ(host.number(c.stream, "dropped"), 0);
            } else {
                // Not held back: the writer is done while nothing is read.
                ASSERT_EQ(burst.writer->waitExit(kLong), 0) << burst.writeErrors();
                EXPECT_EQ(peer.figure(c.stream, "delivery"), "\"newest\"");
            }

            burst.pipe->readUntil(burst.received, burst.sent.size(), kLong);
            ASSERT_EQ(burst.reader->waitExit(kLong), 0) << burst.readErrors();
            ASSERT_EQ(burst.writer->waitExit(kLong), 0) << burst.writeErrors();
            EXPECT_TRUE(inOrderFrom(burst.received, burst.sent));
            const auto delivered = static_cast<int64_t>(burst.received.size() / kMessageSize);
            // The host counts its last message out once its writer sees it
            // taken, a moment after the reader has it.
            EXPECT_TRUE(waitUntil([&] { return host.number(c.stream, "out_messages") == delivered; }, kLong))
                << host.number(c.stream, "out_messages") << " out, " << delivered << " delivered";
            EXPECT_EQ(peer.number(c.stream, "in_messages"), kMessages);
            EXPECT_EQ(peer.number(c.stream, "dropped"), 0);
            if (c.keepsAll) {
                EXPECT_TRUE(sameBytes(burst.received, burst.sent));
                EXPECT_EQ(host.number(c.stream, "dropped"), 0);
            } else {
                EXPECT_EQ(delivered + host.number(c.stream, "dropped_queue"), kMessages);
                EXPECT_EQ(host.number(c.stream, "dropped"), host.number(c.stream, "dropped_queue"));
                EXPECT_GT(host.number(c.stream, "dropped_queue"), 0);
            }
        }
    }
    endBoth();
}

// While one stream's reader stalls and its writer is held back, INFO requests
// are answered on both sides, new streams come up and carry data both ways,
// and the stalled stream still loses nothing once its reader catches up.
TEST_F(FlowControl, AStalledStreamHoldsBackNothingElse) {
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startFlowControlled(hostInfo));
        Burst stalled;
        ASSERT_NO_FATAL_FAILURE(startBurst(stalled, "Generic-stalled-0001",
                                           {"--messages", std::to_string(kMessages)}, {"--room-timeout", "0"}));
        ASSERT_TRUE(heldBack(stalled)) << stalled.writeErrors();

        for (const AgentSide* side : {&host, &peer}) {
            const ToolResult version =
                side->tool({"send", "RequestPeerVersion", "--expect", "ChannelVersion", "--timeout", "20000"});
            EXPECT_EQ(version.exitCode, 0) << side->name() << ": " << version.err;
        }
        // A new stream each way, 500 messages each.
        struct Beside {
            const AgentSide& writes;
            const AgentSide& reads;
            std::string stream;
        };
        const Beside beside[] = {{peer, host, "Generic-beside-up-01"}, {host, peer, "Generic-beside-down-1"}};
        for (const Beside& b : beside) {
            const std::string sent = numberedMessages(500, 'z');
            auto reader = b.reads.startTool({"read", "--stream", b.stream, "--out", b.reads.file(b.stream + ".bin"),
                                             "--messages", "500", "--ready-file", b.reads.file(b.stream + ".ready")},
                                            b.reads.file(b.stream + ".out"), b.reads.file(b.stream + ".err"));
            ASSERT_TRUE(waitUntil([&] { return !readFile(b.reads.file(b.stream + ".ready")).empty(); }, kLong))
                << readFile(b.reads.file(b.stream + ".err"));
            writeFile(b.writes.file(b.stream + ".in"), sent);
            const ToolResult written = b.writes.tool({"write", "--stream", b.stream, "--in", b.writes.file(b.stream + ".in"),
                                                      "--message-size", std::to_string(kMessageSize)});
            EXPECT_EQ(written.exitCode, 0) << b.stream << ": " << written.err;
            EXPECT_EQ(reader->waitExit(kLong), 0) << readFile(b.reads.file(b.stream + ".err"));
            EXPECT_TRUE(sameBytes(readFile(b.reads.file(b.stream + ".bin")), sent)) << b.stream;
        }
        // All that while, the stalled stream stayed held back and whole.
        EXPECT_TRUE(running(*stalled.writer)) << stalled.writeErrors();
        EXPECT_GT(peer.number(stalled.stream, "waiting_for_room_ms"), 0);
        EXPECT_EQ(host.number(stalled.stream, "dropped"), 0);

        EXPECT_TRUE(stalled.pipe->readUntil(stalled.received, stalled.sent.size(), kLong));
        EXPECT_EQ(stalled.reader->waitExit(kLong), 0) << stalled.readErrors();
        EXPECT_EQ(stalled.writer->waitExit(kLong), 0) << stalled.writeErrors();
        EXPECT_TRUE(sameBytes(stalled.received, stalled.sent));
    }
    endBoth();
}

// A message held back longer than --room-timeout ends the writer with the
// reason, and the count it gives is exactly what the reader gets once it
// catches up: nothing of the refused message, nothing dropped.
TEST_F(FlowControl, AWriterHeldBackPastItsRoomTimeoutSaysSoAndCountsTrue) {
    {
        NotificationLog hostInfo;
        ASSERT_NO_FATAL_FAILURE(startFlowControlled(hostInfo));
        Burst burst;
        ASSERT_NO_FATAL_FAILURE(startBurst(burst, "Generic-no-room-00001", {"--idle", "2000"}, {"--room-timeout", "300"}));
        ASSERT_EQ(burst.writer->waitExit(kLong), 1) << burst.writeErrors();
        const std::string said = burst.writeErrors();
        const std::string before = "(no reader takes its messages, or a slower one); ";
        const std::size_t at = said.find(before);
        ASSERT_NE(at, std::string::npos) << said;
        EXPECT_NE(said.find("the far side of stream Generic-no-room-00001 had no room for message "), std::string::npos)
            << said;
        const std::size_t sent = std::stoul(said.substr(at + before.size()));
        EXPECT_NE(said.find(std::to_string(sent) + " messages (", at), std::string::npos) << said;
        EXPECT_NE(said.find("had no room for message " + std::to_string(sent + 1) + " (64 bytes)"), std::string::npos)
            << said;

        burst.pipe->readUntil(burst.received, burst.sent.size(), kLong);
        EXPECT_EQ(burst.reader->waitExit(kLong), 0) << burst.readErrors();
        EXPECT_TRUE(sameBytes(burst.received, burst.sent.substr(0, sent * kMessageSize)));
        EXPECT_EQ(host.number(burst.stream, "dropped"), 0);
        EXPECT_EQ(peer.number(burst.stream, "dropped"), 0);
    }
    endBoth();
}
