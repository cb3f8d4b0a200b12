// The plain exchange between two processes: messages of every size in both
// directions, chunk boundaries, the identifier handshake and its waits, the
// observer thread, and participants that die at the worst moment.

#include <climits>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "src/SharedMemory/src/SharedMemoryBase.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/SharedMemory/src/Windows/SharedMemoryWin.h"
#include "ShmTest.h"

namespace shmtest {
namespace {

using Nyx::nyxlogger::LOG_DEBUG;
using Nyx::nyxlogger::LOG_INFO;
using SharedMemoryLayout::kBatchChunkNumber;
using SharedMemoryLayout::kBatchReaderProcessOffset;
using SharedMemoryLayout::kBatchTaken;
using SharedMemoryLayout::kChunkCountOffset;
using SharedMemoryLayout::kChunkLengthOffset;
using SharedMemoryLayout::kChunkNumberOffset;
using SharedMemoryLayout::kMessageIdOffset;
using SharedMemoryLayout::kReadIdOffset;
using SharedMemoryLayout::kTotalLengthOffset;

// A plain region with its waits in reach.
class ProbeRegion : public SharedMemoryWin {
public:
    using SharedMemoryBase::WaitForData;
    using SharedMemoryBase::WaitWritable;
};

// Restores the spin before sleeping when a test has changed it.
struct SpinSetting {
    // The spin is a static setting shared by every region in the process, so an object of this
    // type has to live for the whole test body. The destructor puts back the default and not the
    // value found at construction, so of two nested objects the inner one would end the outer
    // one's setting too.
    explicit SpinSetting(std::chrono::nanoseconds spin) { SharedMemoryBase::SetSpinBeforeSleep(spin); }
    ~SpinSetting() { SharedMemoryBase::SetSpinBeforeSleep(SharedMemoryBase::kDefaultSpinBeforeSleep); }
};

// ------------------------------------------------------------ two processes

struct ExchangeCase {
    // Used on both sides: it goes to Open or Create in this process and as size= to the peer. A
    // message longer than this travels in several chunks.
    uint32_t dataSize;
    std::vector<uint32_t> sizes;
};

// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ExchangeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << "data size " << c.dataSize; }

class TwoProcessExchange : public ShmTest, public ::testing::WithParamInterface<ExchangeCase> {};

// The peer builds message i from seed 7, index i and the listed size, and the check below rebuilds
// the same bytes. The seed and the order of the sizes therefore have to agree in both places.
TEST_P(TwoProcessExchange, PeerWritesAndObserverReceivesInOrderAndIntact) {
    const auto& c = GetParam();
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, c.dataSize));
    Collector collector;
    reader->subscribeObserver(&collector);
    auto writer = peer("write", {"size=" + std::to_string(c.dataSize), "sizes=" + join(c.sizes), "seed=7"});
    // Exit code 0 says that every WriteData in the peer returned true. The last message may still
    // be on its way through the observer thread at that point, which is why the collector is
    // waited for separately.
    EXPECT_EQ(writer->waitExit(60000ms), 0);
    ASSERT_TRUE(collector.waitCount(c.sizes.size(), 60000ms));
    // The collector is declared after the reader and so is destroyed before it. Unsubscribing here
    // keeps the observer thread from calling an object that is gone.
    reader->unsubscribeObserver(&collector);
    auto got = collector.messages();
    ASSERT_EQ(got.size(), c.sizes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), c.sizes[i]) << "message " << i;
        // Compared inside EXPECT_TRUE, so a mismatch reports the index and not up to a megabyte of
        // pattern bytes.
        EXPECT_TRUE(got[i] == makeMessage(7, static_cast<uint32_t>(i), c.sizes[i])) << "message " << i;
    }
    EXPECT_EQ(log.count("broken"), 0u);
    EXPECT_EQ(log.count("Dismiss"), 0u);
}

// The opposite direction: the checking happens in the peer, whose Checker compares each message
// with the one expected at that position. A wrong byte, a wrong order or a message missing at the
// deadline all arrive here as exit code 3.
TEST_P(TwoProcessExchange, WriterReachesAPeerReader) {
    const auto& c = GetParam();
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, c.dataSize));
    auto reader = peer("read", {"size=" + std::to_string(c.dataSize), "sizes=" + join(c.sizes), "seed=9"},
                       file("ready"));
    for (uint32_t i = 0; i < c.sizes.size(); ++i) {
        // The loop index has to be the message index, because the peer starts counting at 0 and
        // derives the expected pattern from seed, index and size.
        std::string message = makeMessage(9, i, c.sizes[i]);
        uint32_t length = c.sizes[i];
        ASSERT_TRUE(writer->WriteData(message.data(), length)) << "message " << i;
    }
    EXPECT_EQ(reader->waitExit(60000ms), 0);
}

// The sizes sit on and around chunk boundaries. With data size 1, 17 bytes take 17 chunks; with
// 4096, 12295 bytes are three full chunks and 7 bytes, and 40961 are ten full chunks and one byte;
// with 65536, 1 << 20 is exactly 16 chunks. Short messages after long ones show whether anything
// of the longer one is left behind. The test names are built from the data size, so no two cases
// may share one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TwoProcessExchange,
    ::testing::Values(ExchangeCase{1, {1, 2, 3, 17}},
                      ExchangeCase{4096, {1, 4095, 4096, 4097, 8192, 12295, 40961, 100, 1}},
                      ExchangeCase{65536, {64, 65536, 65537, 1u << 20, 3 * 65536 + 5, 1}}),
    [](const auto& p) { return "DataSize" + std::to_string(p.param.dataSize); });

// ------------------------------------------------------------ chunking

using ExchangeTest = ShmTest;

TEST_F(ExchangeTest, AMessageOfTheDataSizeIsOneChunkAndOneByteMoreIsTwo) {
    constexpr uint32_t ds = 100;
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, ds));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    struct Header {
        int32_t count, number, total, length;
        bool operator==(const Header&) const = default;
    };
    for (uint32_t size : {ds, ds + 1}) {
        std::string message = makeMessage(1, size, size);
        auto written = std::async(std::launch::async, [&] {
            uint32_t length = size;
            return writer->WriteData(message.data(), length);
        });
        std::vector<Header> headers;
        std::string assembled;
        while (assembled.size() < size) {
            const auto chunk = raw.takeChunk(5000);
            if (!chunk) break;
            headers.push_back({chunk->count, chunk->number, chunk->total, chunk->length});
            assembled += chunk->bytes;
        }
        EXPECT_TRUE(written.get());
        int32_t s = static_cast<int32_t>(size);
        if (size == ds) {
            EXPECT_EQ(headers, (std::vector<Header>{{1, 1, s, s}}));
        } else {
            EXPECT_EQ(headers, (std::vector<Header>{{2, 1, s, s - 1}, {2, 2, s, 1}}));
        }
        EXPECT_EQ(assembled, message);
    }
}

TEST_F(ExchangeTest, TheDataAreaHoldsTheChunkFollowedByZeros) {
    NoBatches chunksOnly;
    constexpr uint32_t ds = 64;
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    std::memset(raw.data(), 'g', ds);  // left over from an earlier participant
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, ds));
    ASSERT_TRUE(reader->Open(region, ds));
    for (uint32_t size : {5u, ds, 70u, 3u}) {
        std::string message = makeMessage(8, size, size);
        uint32_t length = size;
        auto written = std::async(std::launch::async, [&] { return writer->WriteData(message.data(), length); });
        uint32_t got = 0;
        EXPECT_EQ(reader->ReadData(got, 2000), message);
        EXPECT_TRUE(written.get());
        uint32_t last = size % ds == 0 ? ds : size % ds;
        std::string area(reinterpret_cast<char*>(raw.data()), ds);
        EXPECT_EQ(area, message.substr(size - last) + std::string(ds - last, '\0')) << "after " << size << " bytes";
    }
}

TEST_F(ExchangeTest, AnEmptyWriteSucceedsAndChangesNothing) {
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    uint32_t length = 0;
    // An empty message posts no chunk, so both identifiers stay at the 0 that Create left. A null
    // pointer is refused even with length 0, so the pointer check comes before the success for an
    // empty write.
    EXPECT_TRUE(writer->WriteData("", length));
    EXPECT_EQ(raw.messageId(), 0);
    EXPECT_EQ(raw.readId(), 0);
    EXPECT_FALSE(writer->WriteData(nullptr, length));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Null data pointer!"), 1u);
}

TEST_F(ExchangeTest, EachSideRefusesTheOthersOperation) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    uint32_t length = 3;
    EXPECT_FALSE(writer->WriteData("abc", length));  // not attached
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    // Open makes a reader and Create a writer, and each role is refused the other's call. The log
    // counts add up across the test: the unattached write and this one make two, and the writer's
    // read below makes three.
    EXPECT_FALSE(reader->WriteData("abc", length));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Illegal operation!"), 2u);

    ASSERT_TRUE(writer->WriteData("abc", length));
    uint32_t got = 0;
    EXPECT_EQ(writer->ReadData(got, 100), "");  // a chunk is waiting, but not for the writer
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Illegal operation!"), 3u);
    EXPECT_EQ(reader->ReadData(got, 100), "abc");
}

TEST_F(ExchangeTest, AWritersCreateResetsTheIdentifiers) {
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    // Equal identifiers look like a region whose five chunks were all taken. The reader and the
    // raw view keep the region in existence, so Create joins it and does not get a fresh zeroed
    // one; the zeros below come from Create itself.
    raw.setField(kMessageIdOffset, 5);
    raw.setField(kReadIdOffset, 5);
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    EXPECT_EQ(raw.messageId(), 0);
    EXPECT_EQ(raw.readId(), 0);
}

TEST_F(ExchangeTest, WithoutAReaderTheSecondChunkWaitsAndFails) {
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    uint32_t length = 3;
    // The region holds one chunk at a time. The first write succeeds without a reader because both
    // identifiers are equal after Create; it leaves the message id ahead of the read id, and the
    // second write waits for them to meet until it gives up.
    EXPECT_TRUE(writer->WriteData("one", length));
    EXPECT_FALSE(writer->WriteData("two", length));
    EXPECT_EQ(log.countExact(LOG_INFO, "Memory is not writable!"), 1u);
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()), 3), "one");  // nothing overwritten
}

TEST_F(ExchangeTest, AnIncompleteMessageIsDroppedForTheNextOne) {
    constexpr uint32_t ds = 64;
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, ds));
    Collector collector;
    reader->subscribeObserver(&collector);
    // The first chunk of three, then a whole message of one chunk.
    auto writer = peer("raw", {"size=64", "seed=3", "chunks=3:1:150:64,1:1:50:50"});
    // The raw peer exits with 0 after its last chunk was taken as well, so a reader stuck on the
    // missing second chunk would show here as exit code 4.
    EXPECT_EQ(writer->waitExit(), 0);
    ASSERT_TRUE(collector.waitCount(1));
    EXPECT_TRUE(log.waitFor("Previous message is broken!"));
    reader->unsubscribeObserver(&collector);
    auto got = collector.messages();
    ASSERT_EQ(got.size(), 1u);
    // The peer starts its pattern again at offset 0 for every chunk numbered 1 and uses index 0
    // throughout. The second message is therefore the first 50 bytes of pattern 3, not a
    // continuation after byte 64.
    EXPECT_EQ(got[0], makeMessage(3, 0, 50));
}

// ------------------------------------------------------------ waits

// The identifiers are compared before the wait: what already holds does not
// wait for a notification that was sent before the wait began. The time-outs
// are far longer than the deadlines, with and without the spin.
class WaitTest : public ShmTest, public ::testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(WaitTest, AChunkAlreadyWaitingIsSeenWithoutWaiting) {
    SpinSetting spin(GetParam());
    ProbeRegion reader;
    ASSERT_TRUE(reader.Open(region, 64));
    auto writer = peer("write", {"size=64", "sizes=10", "seed=1"});
    ASSERT_EQ(writer->waitExit(), 0);  // wrote and notified before anyone waited
    auto waited = std::async(std::launch::async, [&] { return reader.WaitForData(60000); });
    // The 10 s deadline is far below the 60 s time-out, so a wait that relied on the lost
    // notification fails here. The future of std::async joins its thread when destroyed, so such a
    // failure still takes until that time-out to be reported.
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    auto read = std::async(std::launch::async, [&] {
        uint32_t length = 0;
        return reader.ReadData(length, 60000);
    });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), makeMessage(1, 0, 10));
}

TEST_P(WaitTest, AWritableRegionIsSeenWithoutWaiting) {
    SpinSetting spin(GetParam());
    ProbeRegion writer;
    ASSERT_TRUE(writer.Create(region, 64));
    // Nothing was ever written or taken here, so no notification exists that could end the wait.
    // It can succeed early only by comparing the identifiers, which are equal after Create.
    auto waited = std::async(std::launch::async, [&] { return writer.WaitWritable(60000); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

TEST_P(WaitTest, ABackToBackStreamDoesNotWaitOutTheTimeOuts) {
    SpinSetting spin(GetParam());
    ProbeRegion writer;
    ASSERT_TRUE(writer.Create(region, 64));
    ProbeRegion reader;
    ASSERT_TRUE(reader.Open(region, 64));
    // Each side waits on the other with a time-out that no deadline here
    // could absorb even once.
    constexpr int kMessages = 200;
    // One chunk fits in the region, so the two threads have to take turns for all 200 messages. A
    // single wake-up lost on either side costs 60 s and breaks the 20 s deadline below.
    auto produced = std::async(std::launch::async, [&] {
        for (int i = 0; i < kMessages; ++i) {
            if (!writer.WaitWritable(60000)) return false;
            uint32_t length = 4;
            if (!writer.WriteData("data", length)) return false;
        }
        return true;
    });
    auto consumed = std::async(std::launch::async, [&] {
        int n = 0;
        while (n < kMessages) {
            if (!reader.WaitForData(60000)) return n;
            uint32_t length = 0;
            // The time-out is 0 because WaitForData has just reported a chunk. Only an intact
            // message is counted, so a damaged or empty read leaves the consumer one short and its
            // last wait runs out.
            if (reader.ReadData(length, 0) == "data") ++n;
        }
        return n;
    });
    ASSERT_EQ(produced.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(consumed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(produced.get());
    EXPECT_EQ(consumed.get(), kMessages);
}

// The name generator knows two names, zero and everything else. A further nonzero duration would
// get the name Spin a second time, and googletest refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Spin, WaitTest,
                         ::testing::Values(std::chrono::nanoseconds(0), std::chrono::nanoseconds(SharedMemoryBase::kDefaultSpinBeforeSleep)),
                         [](const auto& p) { return p.param.count() == 0 ? "NoSpin" : "Spin"; });

TEST_F(ExchangeTest, IdentifiersNearTheTopOfTheirRangeStartAgainFromZero) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    // Both identifiers are set to the same value, so the region still counts as writable with
    // nothing waiting. Adding one to INT32_MAX would overflow. The count has to start again from 0
    // instead: the first message gets 1 and the second 2, which is what the raw view shows at the
    // end.
    raw.setField(kMessageIdOffset, INT32_MAX);
    raw.setField(kReadIdOffset, INT32_MAX);
    for (std::string message : {"first", "second"}) {
        uint32_t length = static_cast<uint32_t>(message.size());
        ASSERT_TRUE(writer->WriteData(message.data(), length));
        uint32_t got = 0;
        EXPECT_EQ(reader->ReadData(got, 2000), message);
    }
    EXPECT_EQ(raw.messageId(), 2);
    EXPECT_EQ(raw.readId(), 2);
}

// ------------------------------------------------------------ observer thread

// Counts the observer thread's passes.
class CountingRegion : public SharedMemoryWin {
public:
    // The observer thread reads through this virtual method, so each of its passes is counted
    // here. The counter is atomic because the test thread reads it meanwhile.
    std::string ReadData(uint32_t& size, uint32_t timeoutMs) override {
        ++passes;
        return SharedMemoryWin::ReadData(size, timeoutMs);
    }
    std::atomic<int> passes{0};

protected:
    using SharedMemoryWin::ReadData;
};

TEST_F(ExchangeTest, TheObserverThreadSleepsUntilTheWriterNotifies) {
    CountingRegion reader;
    ASSERT_TRUE(reader.Open(region, 64));
    Collector collector;
    reader.subscribeObserver(&collector);
    // The writer waits a second before writing; meanwhile the thread makes a
    // pass per 200 ms wait, not one per poll.
    auto writer = peer("write", {"size=64", "sizes=5", "seed=2", "delay=1000"}, file("ready"));
    const int passesBefore = reader.passes.load();
    ASSERT_TRUE(collector.waitCount(1));
    reader.unsubscribeObserver(&collector);
    EXPECT_EQ(writer->waitExit(), 0);
    // A second of waiting at 200 ms per pass is about 5 passes. The limit of 15 leaves room for
    // process start and scheduling, while a thread that polled without sleeping would go far
    // beyond it.
    EXPECT_LE(reader.passes.load() - passesBefore, 15);
    EXPECT_EQ(collector.messages()[0], makeMessage(2, 0, 5));
}

TEST_F(ExchangeTest, UnsubscribingStopsTheThreadEvenInTheMiddleOfAMessage) {
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, 64));
    Collector collector;
    reader->subscribeObserver(&collector);
    // The first of three chunks, and the writer stays without sending more.
    auto writer = peer("raw", {"size=64", "chunks=3:1:150:64", "stay=1"});
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    // Both identifiers at 1 mean that the first chunk was posted and taken. The observer thread
    // now holds a third of a message and waits for the next chunk, which is the state to be
    // interrupted.
    ASSERT_TRUE(waitUntil([&] { return raw.messageId() == 1 && raw.readId() == 1; }));
    auto stopped = std::async(std::launch::async, [&] { reader->unsubscribeObserver(&collector); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // Cut short by the stop, not by the end of the wait for the next chunk.
    EXPECT_EQ(log.count("The message is not received in full."), 0u);
    EXPECT_EQ(collector.count(), 0u);
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Unsubscribe observer stop, stream: " + region), 1u);
}

// Tries to unsubscribe itself from inside the notification.
class SelfRemover : public SharedMemoryObserverI {
public:
    // Both calls run on the observer thread, which unsubscribing the last observer is meant to
    // stop. Each is refused and logged, so one message gives two log lines. The counter is raised
    // last, so a test that sees it change can rely on both refusals having happened.
    void onNewMessageReceived(std::string, SharedMemoryI* source) override {
        source->unsubscribeObserver(this);
        source->unsubscribeAllObservers();
        ++calls;
    }
    std::atomic<int> calls{0};
};

TEST_F(ExchangeTest, ObserversCannotUnsubscribeFromTheirOwnNotification) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    SelfRemover remover;
    reader->subscribeObserver(&remover);
    uint32_t length = 2;
    ASSERT_TRUE(writer->WriteData("hi", length));
    ASSERT_TRUE(waitUntil([&] { return remover.calls == 1; }));
    EXPECT_EQ(log.count("Observers cannot be changed from inside a notification"), 2u);
    // Still subscribed, still delivered.
    ASSERT_TRUE(writer->WriteData("hi", length));
    ASSERT_TRUE(waitUntil([&] { return remover.calls == 2; }));
    reader->unsubscribeObserver(&remover);
}

TEST_F(ExchangeTest, EveryObserverGetsEveryMessage) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    Collector a, b;
    reader->subscribeObserver(&a);
    reader->subscribeObserver(&b);
    reader->subscribeObserver(&b);  // no duplicates
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("one", length));
    ASSERT_TRUE(a.waitCount(1));
    ASSERT_TRUE(b.waitCount(1));
    // Removed once "one" has arrived at both, so "two" can go only to b. This leaves b subscribed,
    // and the thread has to go on for it.
    reader->unsubscribeObserver(&a);
    ASSERT_TRUE(writer->WriteData("two", length));
    ASSERT_TRUE(b.waitCount(2));
    reader->unsubscribeAllObservers();
    EXPECT_EQ(a.messages(), (std::vector<std::string>{"one"}));
    EXPECT_EQ(b.messages(), (std::vector<std::string>{"one", "two"}));
    // A later subscription starts a new thread.
    reader->subscribeObserver(&a);
    ASSERT_TRUE(writer->WriteData("three", length = 5));
    // The collector keeps what it received earlier, so the count of 2 is "one" from the first
    // subscription and "three" from this one.
    ASSERT_TRUE(a.waitCount(2));
    reader->unsubscribeObserver(&a);
}

// Fails on every message.
class Thrower : public SharedMemoryObserverI {
public:
    // Runs on the observer thread, where an exception that nobody catches would end the whole
    // process. The region has to catch it around each observer's call.
    void onNewMessageReceived(std::string, SharedMemoryI*) override {
        ++calls;
        throw std::runtime_error("observer broke");
    }
    std::atomic<int> calls{0};
};

TEST_F(ExchangeTest, AnObserverThatThrowsHarmsNoOtherObserver) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    Thrower thrower;
    Collector collector;
    reader->subscribeObserver(&thrower);
    reader->subscribeObserver(&collector);
    uint32_t length = 3;
    for (const char* m : {"one", "two"}) ASSERT_TRUE(writer->WriteData(m, length));
    ASSERT_TRUE(collector.waitCount(2));
    reader->unsubscribeAllObservers();
    EXPECT_EQ(thrower.calls, 2);
    // One line per message, with the text of the exception, shows that the thrower was called
    // again for the second message and was not dropped after the first.
    EXPECT_EQ(log.count("Observer failed: observer broke, stream: " + region), 2u);
}

// ------------------------------------------------------------ dying peers

TEST_F(ExchangeTest, AMutexHolderThatDiesCostsAtMostOneBoundedWait) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    Collector collector;
    reader->subscribeObserver(&collector);
    // The peer makes its ready file after it has locked the mutex, and then sleeps until it is
    // killed.
    auto holder = peer("hold-mutex", {"stay=1"}, file("ready"));
    // While a live process holds the mutex the write gives up after its wait.
    uint32_t length = 5;
    EXPECT_FALSE(writer->WriteData("first", length));
    holder->terminate();
    // Termination is not finished when terminate() returns. Windows passes the mutex of a dead
    // owner on to the next waiter, but only once that owner is really gone, so the write has to
    // come after this wait.
    ASSERT_TRUE(holder->waitExit().has_value());
    ASSERT_TRUE(writer->WriteData("after", length));
    ASSERT_TRUE(collector.waitCount(1));
    reader->unsubscribeObserver(&collector);
    EXPECT_EQ(collector.messages(), (std::vector<std::string>{"after"}));
}

TEST_F(ExchangeTest, AMessageWhoseAcknowledgementFailedIsDeliveredOnce) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("one", length));
    // Another process holds the named mutex: the reader takes the message but
    // cannot acknowledge it.
    auto holder = peer("hold-mutex", {"stay=1"}, file("ready"));
    uint32_t got = 0;
    // Reading the bytes succeeds without the mutex, but the read id stays behind. In the region
    // the chunk still looks untaken, so the reader itself has to remember that it already
    // delivered it.
    EXPECT_EQ(reader->ReadData(got, 0), "one");
    holder->terminate();
    ASSERT_TRUE(holder->waitExit().has_value());
    // The next look only acknowledges it.
    EXPECT_EQ(reader->ReadData(got, 200), "");
    // Succeeds only if the empty read above brought the read id up to date. Otherwise the region
    // would still count as full and this write would time out.
    ASSERT_TRUE(writer->WriteData("two", length));
    EXPECT_EQ(reader->ReadData(got, 2000), "two");
}

TEST_F(ExchangeTest, AMutexHolderKilledBeforeTheWriteCostsNothing) {
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    auto holder = peer("hold-mutex", {"stay=1"}, file("ready"));
    // Unlike in the test with the live holder, the process is dead before the write starts. The
    // writer gets the abandoned mutex at once, so the first write already has to succeed.
    holder->terminate();
    ASSERT_TRUE(holder->waitExit().has_value());
    uint32_t length = 5;
    ASSERT_TRUE(writer->WriteData("after", length));
    uint32_t got = 0;
    EXPECT_EQ(reader->ReadData(got, 2000), "after");
}

TEST_F(ExchangeTest, AWriterKilledInTheMiddleOfAMessageLosesThatMessageCounted) {
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, 64));
    Collector collector;
    reader->subscribeObserver(&collector);
    auto dying = peer("raw", {"size=64", "chunks=3:1:150:64", "stay=1"});
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    ASSERT_TRUE(waitUntil([&] { return raw.messageId() == 1 && raw.readId() == 1; }));
    dying->terminate();
    ASSERT_TRUE(dying->waitExit().has_value());
    // The reader keeps the part it has until the next message starts; that
    // one goes through, and the broken one is counted.
    auto next = peer("write", {"size=64", "sizes=150,3", "seed=4"});
    // The new writer needs the reader to take the chunks of both messages, so exit code 0 also
    // shows that the reader did not stay stuck on the dead writer's message.
    EXPECT_EQ(next->waitExit(), 0);
    ASSERT_TRUE(collector.waitCount(2));
    reader->unsubscribeObserver(&collector);
    EXPECT_EQ(collector.messages(), (std::vector<std::string>{makeMessage(4, 0, 150), makeMessage(4, 1, 3)}));
    EXPECT_EQ(reader->BrokenMessages(), 1u);
    EXPECT_EQ(log.count("Previous message is broken!"), 1u);
}

TEST_F(ExchangeTest, AMessageWaitsForItsNextChunkHoweverLongTheWriterPauses) {
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, 64));
    Collector collector;
    reader->subscribeObserver(&collector);
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    const std::string message = makeMessage(8, 0, 100);
    ASSERT_TRUE(raw.postChunk(2, 1, 100, 64, message.substr(0, 64), 10000));
    // Waits until the reader has taken the first 64 of the 100 bytes. The pause below then falls
    // inside the message and not before it.
    ASSERT_TRUE(raw.waitWritable(10000));
    // The writer is descheduled between its chunks for longer than a reader
    // used to wait (2 s): the pause is the case, not a wait for a condition.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(raw.postChunk(2, 2, 100, 36, message.substr(64), 10000));
    ASSERT_TRUE(collector.waitCount(1));
    reader->unsubscribeObserver(&collector);
    EXPECT_EQ(collector.messages(), (std::vector<std::string>{message}));
    EXPECT_EQ(reader->BrokenMessages(), 0u);
    EXPECT_EQ(log.count("The message is not received in full."), 0u);
}

TEST_F(ExchangeTest, AReaderThatAttachesLateGetsWhatWasWrittenBefore) {
    // One chunk, and one message of three whose first chunk is in the region
    // when the reader attaches: the writer wrote before any reader was there.
    for (const uint32_t length : {40u, 150u}) {
        SCOPED_TRACE(length);
        // Each length gets a region of its own, so the second pass starts with fresh identifiers
        // and its wait for message id 1 cannot be met by the first.
        const std::string name = region + "_" + std::to_string(length);
        auto writer = createSharedMemory(PLAIN);
        ASSERT_TRUE(writer->Create(name, 64));
        const std::string message = makeMessage(9, 0, length);
        // 40 bytes are one chunk and the write returns without a reader. 150 bytes are 64 + 64 +
        // 22, and the write waits after the first chunk until the reader opened below takes it;
        // the writer's wait has to last that long.
        auto written = std::async(std::launch::async, [&] {
            uint32_t size = length;
            return writer->WriteData(message.data(), size);
        });
        RawRegion raw;
        ASSERT_TRUE(raw.attach(name, 64));
        ASSERT_TRUE(waitUntil([&] { return raw.messageId() == 1; }));
        auto reader = createSharedMemory(PLAIN);
        ASSERT_TRUE(reader->Open(name, 64));
        uint32_t got = 0;
        EXPECT_EQ(reader->ReadData(got, 5000), message);
        EXPECT_TRUE(written.get());
        EXPECT_TRUE(writer->WaitTaken(2000));
    }
}

TEST_F(ExchangeTest, AWriterReplacedInTheMiddleOfAMessageLosesOnlyThatMessage) {
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, 64));
    Collector collector;
    reader->subscribeObserver(&collector);
    auto dying = peer("raw", {"size=64", "chunks=3:1:150:64", "stay=1"});
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    ASSERT_TRUE(waitUntil([&] { return raw.messageId() == 1 && raw.readId() == 1; }));
    dying->terminate();
    // A new writer at once, while the reader still waits for the next chunk.
    auto next = peer("write", {"size=64", "sizes=150", "seed=5"});
    // Create sets both identifiers back to 0, so the new first chunk carries id 1 again. Its count
    // of 3, number 1, total of 150 and length of 64 also match the dead writer's chunk. The reader
    // has to take it as a new message all the same; joined to the old part, the bytes would not
    // match seed 5.
    EXPECT_EQ(next->waitExit(), 0);
    ASSERT_TRUE(collector.waitCount(1));
    reader->unsubscribeObserver(&collector);
    EXPECT_EQ(collector.messages(), (std::vector<std::string>{makeMessage(5, 0, 150)}));
}

TEST_F(ExchangeTest, AReaderKilledInTheMiddleOfAMessageCostsOneFailedWrite) {
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    auto dying = peer("raw-ack", {"size=64", "count=1", "stay=1", "acked=" + file("acked")}, file("ready"));
    std::string message = makeMessage(6, 0, 150);
    uint32_t length = 150;
    EXPECT_FALSE(writer->WriteData(message.data(), length));  // the second chunk is never taken
    // The peer makes this file after its one acknowledgement. It shows that the write failed in
    // the middle of the message and not at its first chunk.
    EXPECT_TRUE(fileExists(file("acked")));
    dying->terminate();
    ASSERT_TRUE(dying->waitExit().has_value());
    auto reader = peer("read", {"size=64", "sizes=150", "seed=6"}, file("ready2"));
    // The whole message is sent again from its first chunk. The untaken chunk of the failed
    // attempt must neither block this write nor reach the new reader as a message, since its
    // Checker expects the complete 150 bytes first.
    ASSERT_TRUE(writer->WriteData(message.data(), length));
    EXPECT_EQ(reader->waitExit(), 0);
}

// --------------------------------------------- several messages per exchange

// A batch as a writer of this project lays it out: the fill word, then each
// message as a 32-bit little-endian length and its bytes.
std::string batchBytes(const std::vector<std::string>& messages) {
    std::string records;
    for (const auto& m : messages) {
        const auto size = static_cast<uint32_t>(m.size());
        records.append(reinterpret_cast<const char*>(&size), 4).append(m);
    }
    const auto fill = static_cast<uint32_t>(records.size());
    return std::string(reinterpret_cast<const char*>(&fill), 4) + records;
}

// The fill word of the batch in the data area.
int32_t batchFill(RawRegion& raw) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(raw.data() + SharedMemoryLayout::kBatchFillOffset))
        .load();
}

// Holds at each of the given counts of messages until let go.
class HoldingCollector : public Collector {
public:
    explicit HoldingCollector(std::vector<std::size_t> holds) : holds_(std::move(holds)) {}
    void onNewMessageReceived(std::string message, SharedMemoryI* source) override {
        Collector::onNewMessageReceived(std::move(message), source);
        std::unique_lock lock(mutex_);
        if (next_ < holds_.size() && count() == holds_[next_]) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            ++next_;
        }
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10000ms, [&] { return held_; });
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> holds_;
    std::size_t next_ = 0;
    bool held_ = false;
};

TEST_F(ExchangeTest, WhatAWriterWritesWhileItsReaderIsBusyGoesInFewExchanges) {
    constexpr uint32_t ds = 4096;
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < 300; ++i) sizes.push_back(i % 3 == 0 ? 1 : 1 + i * 37 % 700);
    sizes.push_back(ds);       // too long for a batch: chunks, between batches
    sizes.push_back(ds - 8);   // the longest that fits a batch alone
    sizes.push_back(2 * ds + 5);
    for (uint32_t i = 0; i < 50; ++i) sizes.push_back(20);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, ds));
    HoldingCollector collector({1});
    reader->subscribeObserver(&collector);
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    auto writer = peer("write", {"size=" + std::to_string(ds), "sizes=" + join(sizes), "seed=3"});
    // The reader holds its first message until the writer has added the next
    // ones to the batch that waits in the region, half of the area's worth.
    ASSERT_TRUE(collector.waitCount(1));
    EXPECT_TRUE(waitUntil([&] {
        return raw.field(kChunkNumberOffset) == 0 && raw.messageId() > raw.readId() &&
               batchFill(raw) >= static_cast<int32_t>(ds / 2);
    }));
    collector.letGo();
    EXPECT_EQ(writer->waitExit(60000ms), 0);
    ASSERT_TRUE(collector.waitCount(sizes.size()));
    reader->unsubscribeObserver(&collector);
    const auto got = collector.messages();
    ASSERT_EQ(got.size(), sizes.size());
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == makeMessage(3, i, sizes[i])) << "message " << i;
    // Each exchange (the message id) carried a batch or a chunk.
    EXPECT_LT(raw.messageId(), static_cast<int32_t>(sizes.size())) << "exchanges";
    EXPECT_EQ(reader->BrokenMessages(), 0u);
    EXPECT_EQ(log.count("Dismiss"), 0u);
}

// A batch of more bytes than a reader copies out stays where it lies, taken
// but not acknowledged until its last message has been handed out: the
// writer waits meanwhile instead of the reader holding the batch a message
// apiece, and every message arrives whole, once and in order.
TEST_F(ExchangeTest, ABatchLargerThanTheCopyBoundStaysInTheRegionUntilHandedOut) {
    constexpr uint32_t ds = 2 * SharedMemoryBase::kBatchCopyMax;
    constexpr uint32_t kMessages = 100000;  // 8 bytes a record: more than a region's worth
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, ds));
    HoldingCollector collector({1, 1001});
    reader->subscribeObserver(&collector);
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, ds));
    const auto write = [&](uint32_t i) {
        uint32_t length = sizeof i;
        return writer->WriteData(reinterpret_cast<const char*>(&i), length);
    };
    // The first message is handed out alone; the next fill the batch that
    // waits beyond the copy bound.
    ASSERT_TRUE(write(0));
    ASSERT_TRUE(collector.waitHeld());
    auto written = std::async(std::launch::async, [&] {
        for (uint32_t i = 1; i < kMessages; ++i) {
            if (!write(i)) return i;
        }
        return kMessages;
    });
    EXPECT_TRUE(waitUntil([&] { return batchFill(raw) > static_cast<int32_t>(SharedMemoryBase::kBatchCopyMax); }));
    const int32_t exchange = raw.messageId();
    collector.letGo();
    // Inside that batch: taken, and not acknowledged.
    ASSERT_TRUE(collector.waitHeld());
    EXPECT_EQ(batchFill(raw), kBatchTaken);
    EXPECT_EQ(raw.messageId(), exchange);
    EXPECT_NE(raw.readId(), exchange);
    collector.letGo();
    EXPECT_EQ(written.get(), kMessages);
    ASSERT_TRUE(collector.waitCount(kMessages));
    reader->unsubscribeObserver(&collector);
    const auto got = collector.messages();
    ASSERT_EQ(got.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(got[i], std::string(reinterpret_cast<const char*>(&i), sizeof i)) << "message " << i;
    }
    EXPECT_EQ(reader->BrokenMessages(), 0u);
}

enum class OtherReader { NeverOffered, OfferOfAKilledProcess, OfferTakenBackByItsObject };

void PrintTo(OtherReader r, std::ostream* out) {
    *out << (r == OtherReader::NeverOffered            ? "never offered"
             : r == OtherReader::OfferOfAKilledProcess ? "offer of a killed process"
                                                       : "offer taken back by its object");
}

class UnbatchedReaderTest : public ShmTest, public ::testing::WithParamInterface<OtherReader> {};

// A reader that never offered to take batches (one of another make), or whose
// offer its process cannot stand by any more, gets one whole message per
// exchange, in chunks of the plain layout.
TEST_P(UnbatchedReaderTest, GetsOneMessagePerExchange) {
    constexpr uint32_t ds = 64;
    // Held throughout: a region that nobody holds is made anew.
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    if (GetParam() == OtherReader::OfferOfAKilledProcess) {
        auto dying = peer("read", {"size=64", "sizes=5", "seed=1", "deadline=60000"}, file("ready"));
        EXPECT_EQ(raw.field(kBatchReaderProcessOffset), dying->pid());
        dying->terminate();
        ASSERT_TRUE(dying->waitExit().has_value());
        EXPECT_EQ(raw.field(kBatchReaderProcessOffset), dying->pid()) << "the offer is left behind";
    } else if (GetParam() == OtherReader::OfferTakenBackByItsObject) {
        auto left = createSharedMemory(PLAIN);
        ASSERT_TRUE(left->Open(region, ds));
    }
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, ds));
    if (GetParam() == OtherReader::OfferTakenBackByItsObject) {
        EXPECT_EQ(raw.field(kBatchReaderProcessOffset), 0);
    }

    const std::vector<std::string> messages{"one", "two", std::string(ds, 'x'), "four"};
    auto written = std::async(std::launch::async, [&] {
        bool all = true;
        for (const auto& m : messages) {
            uint32_t length = static_cast<uint32_t>(m.size());
            all = writer->WriteData(m.data(), length) && all;
        }
        return all;
    });
    for (const auto& m : messages) {
        const auto chunk = raw.takeChunk(5000);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->count, 1);
        EXPECT_EQ(chunk->number, 1);
        EXPECT_EQ(chunk->total, static_cast<int32_t>(m.size()));
        EXPECT_EQ(chunk->bytes, m);
    }
    EXPECT_TRUE(written.get());
}

INSTANTIATE_TEST_SUITE_P(Readers, UnbatchedReaderTest,
                         ::testing::Values(OtherReader::NeverOffered, OtherReader::OfferOfAKilledProcess,
                                           OtherReader::OfferTakenBackByItsObject));

// A batch written by hand as the layout describes it is delivered message by
// message; one whose records do not add up to its fill is dropped whole,
// counted, and the next message comes through. Records that end at the data
// area's last byte are delivered; a fill or a record that would end one to
// four bytes beyond it is refused, records adding up or not. Catches: a fill
// bounded by the data size instead of the room after the fill word, and a
// record's length checked before its length word is stepped over (either
// hands out up to four bytes from outside the region).
TEST_F(ExchangeTest, ABatchIsDeliveredWholeOrNotAtAll) {
    constexpr uint32_t ds = 64;
    constexpr uint32_t kMostFill = ds - SharedMemoryLayout::kBatchRecordsOffset;
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, ds));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    ASSERT_GT(raw.field(kBatchReaderProcessOffset), 0) << "the reader offers to take batches";
    // The 32-bit word at `offset` of a batch's bytes replaced by `value`.
    const auto withWord = [](std::string bytes, std::size_t offset, uint32_t value) {
        return bytes.replace(offset, 4, reinterpret_cast<const char*>(&value), 4);
    };
    const auto withFill = [&](const std::string& bytes, uint32_t fill) { return withWord(bytes, 0, fill); };
    const std::string good = batchBytes({"alpha", "b", std::string(40, 'c')});
    // Two records that end at the data area's last byte: "alpha", then the
    // rest of the area after its length word.
    const std::string lastRecord(kMostFill - (4 + 5) - 4, 'z');
    const std::string toTheEnd = batchBytes({"alpha", lastRecord});
    struct Case {
        std::string label;
        std::string bytes;
        std::vector<std::string> delivered;
    };
    std::vector<Case> cases = {
        {"three messages", good, {"alpha", "b", std::string(40, 'c')}},
        {"one record to the area's last byte", batchBytes({std::string(kMostFill - 4, 'a')}),
         {std::string(kMostFill - 4, 'a')}},
        {"two records to the area's last byte", toTheEnd, {"alpha", lastRecord}},
        {"fill beyond the data area", withFill(good, ds - 3), {}},
        {"fill taken already", withFill(good, static_cast<uint32_t>(kBatchTaken)), {}},
        {"fill 0", withFill(good, 0), {}},
        {"fill ends inside a length", withFill(good, 4 + 5 + 2), {}},
        {"fill ends inside a message", withFill(good, 4 + 5 + 4), {}},
        {"a record of no bytes", batchBytes({"alpha", "", "c"}), {}},
    };
    for (uint32_t beyond = 1; beyond <= 4; ++beyond) {
        // The region holds only the area's bytes; what the records claim
        // beyond it is outside.
        cases.push_back({"records that add up to a fill " + std::to_string(beyond) + " bytes beyond the area",
                         batchBytes({std::string(kMostFill - 4 + beyond, 'o')}), {}});
        cases.push_back({"a last record " + std::to_string(beyond) + " bytes beyond the area",
                         withWord(toTheEnd, 4 + 4 + 5, static_cast<uint32_t>(lastRecord.size()) + beyond), {}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_LE(c.bytes.size(), ds + 4u);
        const uint64_t brokenBefore = reader->BrokenMessages();
        ASSERT_TRUE(raw.postChunk(1, kBatchChunkNumber, 0, 0, c.bytes, 2000));
        std::vector<std::string> got;
        uint32_t length = 0;
        for (std::string message; !(message = reader->ReadData(length, 200)).empty();) got.push_back(message);
        EXPECT_EQ(got, c.delivered);
        EXPECT_EQ(reader->BrokenMessages(), brokenBefore + (c.delivered.empty() ? 1 : 0));
        // Acknowledged either way: the writer goes on.
        ASSERT_TRUE(raw.postChunk(1, 1, 4, 4, "next", 2000));
        EXPECT_EQ(reader->ReadData(length, 2000), "next");
    }
    EXPECT_EQ(log.count("Invalid batch. Dismiss batch."), cases.size() - 3);
}

}  // namespace
}  // namespace shmtest
