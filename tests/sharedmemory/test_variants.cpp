// The broadcast region (one writer, many readers) and the multi-writer region
// (many writers, one reader).
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <utility>

#include "src/SharedMemory/src/MultipleWritersOneReaderSM.h"
#include "src/SharedMemory/src/SharedMemoryBroadcast.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "ShmTest.h"
#include "veltro/os/Time.h"

namespace shmtest {
namespace {

using Nyx::nyxlogger::LOG_DEBUG;
using namespace SharedMemoryLayout;

// ------------------------------------------------------------ broadcast

using BroadcastTest = ShmTest;

TEST_F(BroadcastTest, WithoutAnyReaderAWriteFailsAfterItsTimeOut) {
    auto writer = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    uint32_t length = 3;
    EXPECT_FALSE(writer->WriteData("abc", length));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Failed to lock for writing!"), 1u);
}

// Readers attached before the messages are written take every one of them,
// while a third reader opens the region in the middle of the writes.
TEST_F(BroadcastTest, TwoReaderProcessesBothTakeEveryMessage) {
    constexpr uint32_t ds = 1024;
    auto writer = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, ds));
    std::vector<uint32_t> sizes{1, 10, ds, 500, 3, ds - 1, 77, 200};
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int i = 0; i < 2; ++i) {
        readers.push_back(peer("read", {"kind=broadcast", "size=1024", "sizes=" + join(sizes), "seed=12"},
                               file("ready" + std::to_string(i))));
    }
    std::unique_ptr<ChildProcess> opening;
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        if (i == sizes.size() / 2) {
            // Not waited for: it opens while the writes go on. What it takes
            // depends on when it opened; it is not judged.
            opening = peer("read", {"kind=broadcast", "size=1024", "sizes=" + join(sizes), "seed=12"});
        }
        std::string message = makeMessage(12, i, sizes[i]);
        uint32_t length = sizes[i];
        EXPECT_TRUE(writer->WriteData(message.data(), length)) << "message " << i;
    }
    for (auto& reader : readers) EXPECT_EQ(reader->waitExit(30000ms), 0);
    opening->terminate();
    EXPECT_TRUE(opening->waitExit(5000ms).has_value());
}

TEST_F(BroadcastTest, AMessageMustFitTheDataArea) {
    auto writer = createSharedMemory(BROADCAST);
    auto reader = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    std::string message(65, 'm');
    uint32_t length = 65;
    EXPECT_FALSE(writer->WriteData(message.data(), length));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Message too long!"), 1u);
    length = 64;
    EXPECT_TRUE(writer->WriteData(message.data(), length));
    uint32_t got = 0;
    EXPECT_EQ(reader->ReadData(got, 0), std::string(64, 'm'));
    EXPECT_EQ(reader->ReadData(got, 0), "");  // once per reader
}

TEST_F(BroadcastTest, AReaderThatStopsTakingMessagesSlowsTheWriterThenStopsIt) {
    auto writer = createSharedMemory(BROADCAST);
    auto reader = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("one", length));
    // The reader does not look: the next write goes ahead once the previous
    // one is 2000 ms old, and the one after that finds no reader counted.
    auto start = veltro::os::tickCount();
    ASSERT_TRUE(writer->WriteData("two", length));
    EXPECT_GE(veltro::os::tickCount() - start, SharedMemoryBroadcast::kStaleWriteMs);
    EXPECT_FALSE(writer->WriteData("six", length));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Failed to lock for writing!"), 1u);
    // Two writes between two looks: only the newer one is seen.
    uint32_t got = 0;
    EXPECT_EQ(reader->ReadData(got, 0), "two");
    EXPECT_TRUE(writer->WriteData("new", length));
    EXPECT_EQ(reader->ReadData(got, 0), "new");
}

// A broadcast writer whose clock can be stopped: while it stands, its last
// write gets no older, so only what its readers do lets it go on.
class StoppableClockWriter : public SharedMemoryBroadcast {
public:
    void stopClock() {
        stoppedAt_ = veltro::os::tickCount();
        stopped_ = true;
    }
    uint32_t CurrentTickCount() override { return stopped_ ? stoppedAt_.load() : veltro::os::tickCount(); }
    // One look of the write lock: whether a write would go ahead now. A look
    // that goes ahead keeps the writer counter raised; it is lowered again.
    bool goesAheadNow() {
        if (!LockForWriting(0)) return false;
        header.writerCounter().decrement();
        return true;
    }
    bool write(const std::string& message) {
        uint32_t length = static_cast<uint32_t>(message.size());
        return WriteData(message.data(), length);
    }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<uint32_t> stoppedAt_{0};
};

TEST_F(BroadcastTest, AReaderOpeningDoesNotHoldTheNextWriteBack) {
    StoppableClockWriter writer;
    auto first = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer.Create(region, 64));
    ASSERT_TRUE(first->Open(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    uint32_t got = 0;
    for (const char* m : {"a", "b"}) {
        ASSERT_TRUE(writer.write(m));
        ASSERT_EQ(first->ReadData(got, 0), m);
    }
    auto late = createSharedMemory(BROADCAST);
    ASSERT_TRUE(late->Open(region, 64));
    // The sign of the open for writers that know their readers by the count
    // alone; this writer knows the reader by its slot.
    EXPECT_EQ(raw.field(kReadIdOffset), kReaderOpenedMark);
    writer.stopClock();
    EXPECT_TRUE(writer.goesAheadNow());
    ASSERT_TRUE(writer.write("c"));
    EXPECT_EQ(raw.field(kReadIdOffset), 0);
    EXPECT_EQ(first->ReadData(got, 0), "c");
    EXPECT_EQ(late->ReadData(got, 0), "c");
    // Until every reader counted at the last write has taken it, the writer
    // waits (here "late" has, "first" has not).
    ASSERT_TRUE(writer.write("d"));
    EXPECT_EQ(late->ReadData(got, 0), "d");
    EXPECT_FALSE(writer.goesAheadNow());
    EXPECT_EQ(first->ReadData(got, 0), "d");
    EXPECT_TRUE(writer.goesAheadNow());
}

// The fault this pins: a reader counted at a write that is late to look
// again (its observer thread busy for a second) while another reader opens
// must still get that message; the open is not taken for its take.
TEST_F(BroadcastTest, AReaderLateToLookGetsItsMessageWhileAnotherOpens) {
    auto writer = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    const std::vector<uint32_t> sizes{10, 20, 30};
    auto write = [&](uint32_t index) {
        std::string message = makeMessage(42, index, sizes[index]);
        uint32_t length = sizes[index];
        return writer->WriteData(message.data(), length);
    };
    auto late = peer("read", {"kind=broadcast", "size=64", "sizes=" + join(sizes), "seed=42", "took=" + file("took"),
                              "hold=1000"},
                     file("ready-late"));
    ASSERT_TRUE(write(0));
    ASSERT_TRUE(waitUntil([&] { return fileExists(file("took")); }, 10000ms));
    ASSERT_TRUE(write(1));
    auto opening =
        peer("read", {"kind=broadcast", "size=64", "sizes=" + join(sizes), "seed=42", "from=2"}, file("ready-opening"));
    ASSERT_TRUE(write(2));
    EXPECT_EQ(late->waitExit(30000ms), 0) << "the late reader lost a message";
    EXPECT_EQ(opening->waitExit(30000ms), 0);
}

TEST_F(BroadcastTest, AReaderWhoseProcessEndedIsNotWaitedFor) {
    StoppableClockWriter writer;
    ASSERT_TRUE(writer.Create(region, 64));
    auto staying = createSharedMemory(BROADCAST);
    ASSERT_TRUE(staying->Open(region, 64));
    // Takes the first message, then never looks again.
    auto stuck = peer("read", {"kind=broadcast", "size=64", "sizes=1,1", "seed=0", "took=" + file("took"),
                               "hold=60000"},
                      file("ready"));
    uint32_t got = 0;
    ASSERT_TRUE(writer.write("a"));
    ASSERT_TRUE(waitUntil([&] { return fileExists(file("took")); }, 10000ms));
    ASSERT_EQ(staying->ReadData(got, 0), "a");
    ASSERT_TRUE(writer.write("b"));
    writer.stopClock();
    ASSERT_EQ(staying->ReadData(got, 0), "b");
    // Counted at the write of "b" (it took "a"), running, and not taking it.
    EXPECT_FALSE(writer.goesAheadNow());
    stuck->terminate();
    // Gone as soon as its process has ended, whoever collects its exit.
    EXPECT_TRUE(waitUntil([&] { return writer.goesAheadNow(); }, 10000ms));
    EXPECT_TRUE(stuck->waitExit().has_value());
}

TEST_F(BroadcastTest, AReaderOfTheBareExchangeGetsEveryMessage) {
    constexpr uint32_t ds = 256;
    auto writer = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, ds));
    const std::vector<uint32_t> sizes{1, ds, 100, 7, ds - 1, 64, 3, 200};
    auto bare = peer("spec-read", {"size=256", "sizes=" + join(sizes), "seed=43"}, file("ready-bare"));
    auto ours = peer("read", {"kind=broadcast", "size=256", "sizes=" + join(sizes), "seed=43"}, file("ready-ours"));
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        std::string message = makeMessage(43, i, sizes[i]);
        uint32_t length = sizes[i];
        EXPECT_TRUE(writer->WriteData(message.data(), length)) << "message " << i;
    }
    EXPECT_EQ(bare->waitExit(30000ms), 0);
    EXPECT_EQ(ours->waitExit(30000ms), 0);
}

// Readers that only count: the writer waits until their part of the read
// count is back at what it was at its write, and while the sign of such a
// reader's open is there it cannot tell an open from a take, and waits for
// the stale bound. Opens and takes of our readers are told apart.
struct CountOnlyCase {
    const char* label;
    bool anotherCountOnlyOpens;
    bool oneOfOursOpens;
    bool countedReaderTakes;
    bool goesAhead;
};

void PrintTo(const CountOnlyCase& c, std::ostream* out) { *out << c.label; }

class CountOnlyReadersTest : public ShmTest, public ::testing::WithParamInterface<CountOnlyCase> {};

TEST_P(CountOnlyReadersTest, TheWriterWaitsForTheirCount) {
    const auto& c = GetParam();
    StoppableClockWriter writer;
    ASSERT_TRUE(writer.Create(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    auto countOnlyOpen = [&] {
        ASSERT_TRUE(raw.mutex().lock());
        raw.setField(kReadIdOffset, raw.messageId());
        raw.mutex().unlock();
        raw.addToField(kWord4Offset, 1);
    };
    auto countOnlyTake = [&] { raw.addToField(kWord4Offset, 1); };
    // A reader that only counts opens, takes the first message and is
    // counted at the second write.
    countOnlyOpen();
    ASSERT_TRUE(writer.write("1"));
    countOnlyTake();
    ASSERT_TRUE(writer.write("2"));
    writer.stopClock();
    std::shared_ptr<SharedMemoryI> ours;
    if (c.anotherCountOnlyOpens) countOnlyOpen();
    if (c.oneOfOursOpens) {
        ours = createSharedMemory(BROADCAST);
        ASSERT_TRUE(ours->Open(region, 64));
    }
    if (c.countedReaderTakes) countOnlyTake();
    EXPECT_EQ(writer.goesAheadNow(), c.goesAhead);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountOnlyReadersTest,
    ::testing::Values(CountOnlyCase{"NotTaken", false, false, false, false},
                      CountOnlyCase{"Taken", false, false, true, true},
                      CountOnlyCase{"AnotherOpensInstead", true, false, false, false},
                      CountOnlyCase{"AnotherOpensAndTaken", true, false, true, false},
                      CountOnlyCase{"OneOfOursOpensInstead", false, true, false, false},
                      CountOnlyCase{"OneOfOursOpensAndTaken", false, true, true, true}),
    [](const auto& p) { return std::string(p.param.label); });

// A reader that leaves takes its share back out of the read count, so the
// writer does not wait for it on the writes after.
TEST_F(BroadcastTest, AReaderThatLeavesIsNotWaitedFor) {
    StoppableClockWriter writer;
    auto staying = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer.Create(region, 64));
    ASSERT_TRUE(staying->Open(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    uint32_t got = 0;
    for (bool takesBeforeLeaving : {true, false}) {
        SCOPED_TRACE(takesBeforeLeaving ? "took the newest message" : "did not take it");
        auto leaving = createSharedMemory(BROADCAST);
        ASSERT_TRUE(leaving->Open(region, 64));
        for (const char* m : {"a", "b"}) {
            ASSERT_TRUE(writer.write(m));
            ASSERT_EQ(staying->ReadData(got, 0), m);
            if (m[0] == 'a' || takesBeforeLeaving) {
                ASSERT_EQ(leaving->ReadData(got, 0), m);
            }
        }
        leaving.reset();
        EXPECT_EQ(raw.field(kReadIdOffset),
                  takesBeforeLeaving ? kReaderLeftAfterTakingMark : kReaderLeftMark);
        ASSERT_TRUE(writer.write("c"));
        ASSERT_EQ(staying->ReadData(got, 0), "c");
        // The reader that stayed is all the writer waits for.
        EXPECT_TRUE(writer.goesAheadNow());
        ASSERT_TRUE(writer.write("d"));
        ASSERT_EQ(staying->ReadData(got, 0), "d");
        EXPECT_TRUE(writer.goesAheadNow());
    }
}

TEST_F(BroadcastTest, AWriteThatCannotAnnounceItsMessageFailsAndLeavesThePreviousOne) {
    auto writer = createSharedMemory(BROADCAST);
    auto reader = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(reader->Open(region, 64));
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("one", length));
    // Another process holds the named mutex past the writer's bound.
    auto holder = peer("hold-mutex", {"stay=1"}, file("ready"));
    EXPECT_FALSE(writer->WriteData("two", length));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Failed to lock for writing!"), 1u);
    // The reader finds the previous message, whole, under its own id.
    uint32_t got = 0;
    EXPECT_EQ(reader->ReadData(got, 0), "one");
    EXPECT_EQ(reader->ReadData(got, 0), "");
    holder->terminate();
    ASSERT_TRUE(holder->waitExit().has_value());
    ASSERT_TRUE(writer->WriteData("six", length));
    EXPECT_EQ(reader->ReadData(got, 0), "six");
}

TEST_F(BroadcastTest, AReaderNeverTakesAMessageThatAWriterIsChanging) {
    constexpr uint32_t ds = 4096;
    auto reader = createSharedMemory(BROADCAST);
    ASSERT_TRUE(reader->Open(region, ds));
    // A writer that goes ahead without waiting for its readers (as after its
    // 2000 ms bound) and is slow in the middle of each message.
    auto writer = peer("raw-broadcast", {"size=4096"}, file("ready"));
    std::size_t taken = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (taken < 25 && std::chrono::steady_clock::now() < end) {
        uint32_t got = 0;
        const std::string message = reader->ReadData(got, 0);
        if (message.empty()) continue;
        ++taken;
        ASSERT_EQ(message.size(), ds);
        ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos)
            << "a mix of two messages: byte " << message.find_first_not_of(message[0]) << " differs";
    }
    EXPECT_EQ(taken, 25u);
}

TEST_F(BroadcastTest, AReaderThatOutlivesItsWriterTakesTheNextWritersMessages) {
    auto reader = createSharedMemory(BROADCAST);
    ASSERT_TRUE(reader->Open(region, 64));
    Collector collector;
    reader->subscribeObserver(&collector);
    auto first = peer("write", {"kind=broadcast", "size=64", "sizes=10", "seed=31"});
    EXPECT_EQ(first->waitExit(), 0);
    ASSERT_TRUE(collector.waitCount(1));
    // The writer went without Close, as a killed agent does; the region lives
    // on with its reader, and a new writer attaches to it.
    auto second = peer("write", {"kind=broadcast", "size=64", "sizes=20,30", "seed=32"});
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_TRUE(collector.waitCount(3, 5000ms));
    reader->unsubscribeObserver(&collector);
    EXPECT_EQ(collector.messages(),
              (std::vector<std::string>{makeMessage(31, 0, 10), makeMessage(32, 0, 20), makeMessage(32, 1, 30)}));
}

// The agent's INFO request region: each message is taken once whoever writes
// next, also when a writer of another make resets the message id to 0 as it
// attaches (the plain Create here does just that): neither that attach nor a
// writer's next message at the id last taken is taken for the message before.
TEST_F(BroadcastTest, EachMessageIsTakenOnceWhenWritersResetTheId) {
    auto reader = createSharedMemory(BROADCAST);
    ASSERT_TRUE(reader->Open(region, 64));
    auto* requests = dynamic_cast<SharedMemoryBroadcast*>(reader.get());
    ASSERT_NE(requests, nullptr);
    requests->TakeEachMessageOnce();
    Collector collector;
    reader->subscribeObserver(&collector);
    auto writer = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    std::vector<std::string> sent;
    for (const char* text : {"first request", "second request", "third request"}) {
        if (!sent.empty()) {
            auto resetting = createSharedMemory(PLAIN);
            ASSERT_TRUE(resetting->Create(region, 64));  // message id and readers in progress to 0
        }
        std::string message = text;
        uint32_t length = static_cast<uint32_t>(message.size());
        ASSERT_TRUE(writer->WriteData(message.data(), length)) << text;
        sent.push_back(message);
        ASSERT_TRUE(collector.waitCount(sent.size(), 5000ms)) << text;
    }
    reader->unsubscribeObserver(&collector);
    EXPECT_EQ(collector.messages(), sent);
}

// ------------------------------------------------------------ multi-writer

using MultiWriterTest = ShmTest;

TEST_F(MultiWriterTest, TwoWriterProcessesAtOnceDeliverWholeMessages) {
    constexpr uint32_t ds = 256;
    auto reader = createSharedMemory(MULTIPLE_WRITERS);
    ASSERT_TRUE(reader->Open(region, ds));
    Collector collector;
    reader->subscribeObserver(&collector);
    std::vector<uint32_t> sizes{1000, 10, 600, 256, 257, 2000, 1};
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (uint32_t seed : {21u, 22u}) {
        writers.push_back(peer("write", {"kind=multi", "size=256", "sizes=" + join(sizes), "seed=" + std::to_string(seed),
                                         "go=" + file("go")},
                               file("ready" + std::to_string(seed))));
    }
    touch(file("go"));
    for (auto& writer : writers) EXPECT_EQ(writer->waitExit(30000ms), 0);
    ASSERT_TRUE(collector.waitCount(2 * sizes.size()));
    reader->unsubscribeObserver(&collector);
    // Every message whole, each writer's in its order.
    std::map<uint32_t, uint32_t> next{{21u, 0u}, {22u, 0u}};
    for (const auto& message : collector.messages()) {
        bool matched = false;
        for (auto& [seed, index] : next) {
            if (index < sizes.size() && message == makeMessage(seed, index, sizes[index])) {
                ++index;
                matched = true;
                break;
            }
        }
        EXPECT_TRUE(matched) << "a message of " << message.size() << " bytes is not whole or out of order";
    }
}

TEST_F(MultiWriterTest, AHeldLockMakesAWriterGiveUpSilently) {
    auto writer = createSharedMemory(MULTIPLE_WRITERS);
    ASSERT_TRUE(writer->Create(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    raw.setField(kWord0Offset, 1);
    raw.setField(kWord4Offset, static_cast<int32_t>(veltro::os::tickCount()));
    log.clear();
    uint32_t length = 3;
    EXPECT_FALSE(writer->WriteData("abc", length));
    EXPECT_EQ(raw.messageId(), 0);
    EXPECT_EQ(raw.field(kWord0Offset), 1);
    EXPECT_TRUE(log.lines().empty());
}

// A multi-writer region whose clock runs `shift` ahead of the real one.
class ShiftedClockReader : public MultipleWritersOneReaderSM {
public:
    explicit ShiftedClockReader(uint32_t shift) : shift_(shift) {}
    uint32_t CurrentTickCount() override { return veltro::os::tickCount() + shift_; }

private:
    uint32_t shift_;
};

struct StaleLockCase {
    const char* label;
    uint32_t clockShift;
};

void PrintTo(const StaleLockCase& c, std::ostream* out) { *out << c.label; }

class StaleLockTest : public ShmTest, public ::testing::WithParamInterface<StaleLockCase> {};

TEST_P(StaleLockTest, TheReaderReleasesALockWhoseHolderVanished) {
    const auto& c = GetParam();
    ShiftedClockReader reader(c.clockShift);
    ASSERT_TRUE(reader.Open(region, 64));
    auto writer = createSharedMemory(MULTIPLE_WRITERS);
    ASSERT_TRUE(writer->Create(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    // A holder that took the lock 2500 ms ago by the reader's clock and died.
    raw.setField(kWord0Offset, 1);
    raw.setField(kWord4Offset, static_cast<int32_t>(reader.CurrentTickCount() - 2500));
    uint32_t size = 0;
    EXPECT_EQ(reader.ReadData(size, 10), "");
    EXPECT_EQ(raw.field(kWord0Offset), 0) << c.label;
    EXPECT_EQ(raw.field(kWord4Offset), 0) << c.label;
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("abc", length));
    EXPECT_EQ(reader.ReadData(size, 1000), "abc");
}

// A reader during whose look at a stale lock its holder returns and another
// writer takes the lock: what happens between the reader's read of the lock
// time and its decision is played when it reads its clock.
class RacedStaleLockReader : public MultipleWritersOneReaderSM {
public:
    uint32_t CurrentTickCount() override {
        if (meanwhile) std::exchange(meanwhile, nullptr)();
        return veltro::os::tickCount();
    }
    void releaseStaleLock() { ReleaseStaleLock(); }
    std::function<void()> meanwhile;
};

TEST_F(MultiWriterTest, TheReaderReleasesOnlyTheStaleLockItLookedAt) {
    RacedStaleLockReader reader;
    ASSERT_TRUE(reader.Open(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    raw.setField(kWord0Offset, 1);
    raw.setField(kWord4Offset, static_cast<int32_t>(veltro::os::tickCount() - 2500));
    const int32_t newHolder = static_cast<int32_t>(veltro::os::tickCount() | 1u);
    reader.meanwhile = [&] {
        raw.setField(kWord4Offset, 0);  // the holder releases...
        raw.setField(kWord0Offset, 0);
        raw.setField(kWord0Offset, 1);  // ...and another writer takes the lock
        raw.setField(kWord4Offset, newHolder);
    };
    reader.releaseStaleLock();
    EXPECT_EQ(raw.field(kWord0Offset), 1);
    EXPECT_EQ(raw.field(kWord4Offset), newHolder);
    // Without a race the stale lock goes.
    raw.setField(kWord4Offset, static_cast<int32_t>(veltro::os::tickCount() - 2500));
    reader.releaseStaleLock();
    EXPECT_EQ(raw.field(kWord0Offset), 0);
    EXPECT_EQ(raw.field(kWord4Offset), 0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, StaleLockTest,
                         ::testing::Values(StaleLockCase{"clock below 2^31 ms", 0},
                                           StaleLockCase{"clock past 2^31 ms", 0x80000000u}),
                         [](const auto& p) { return p.param.clockShift == 0 ? "Young" : "Past2To31"; });

}  // namespace
}  // namespace shmtest
