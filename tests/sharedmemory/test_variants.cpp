// The broadcast region (one writer, many readers) and the multi-writer region
// (many writers, one reader).
#include <future>
#include <map>

#include "MultipleWritersOneReaderSM.h"
#include "SharedMemoryBroadcast.h"
#include "SharedMemoryLayout.h"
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
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        std::string message = makeMessage(12, i, sizes[i]);
        uint32_t length = sizes[i];
        EXPECT_TRUE(writer->WriteData(message.data(), length)) << "message " << i;
    }
    for (auto& reader : readers) EXPECT_EQ(reader->waitExit(30000ms), 0);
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

TEST_F(BroadcastTest, AReaderOpeningLateHoldsTheNextWriteBack) {
    auto writer = createSharedMemory(BROADCAST);
    auto first = createSharedMemory(BROADCAST);
    ASSERT_TRUE(writer->Create(region, 64));
    ASSERT_TRUE(first->Open(region, 64));
    uint32_t length = 1;
    uint32_t got = 0;
    for (const char* m : {"a", "b"}) {
        ASSERT_TRUE(writer->WriteData(m, length));
        ASSERT_EQ(first->ReadData(got, 0), m);
    }
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    auto late = createSharedMemory(BROADCAST);
    ASSERT_TRUE(late->Open(region, 64));
    EXPECT_EQ(raw.field(kReadIdOffset), 2);  // the message id, copied into "readers in progress"
    ASSERT_TRUE(writer->WriteData("c", length));
    EXPECT_EQ(raw.field(kReadIdOffset), 0);
    EXPECT_EQ(first->ReadData(got, 0), "c");
    EXPECT_EQ(late->ReadData(got, 0), "c");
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

INSTANTIATE_TEST_SUITE_P(Clocks, StaleLockTest,
                         ::testing::Values(StaleLockCase{"clock below 2^31 ms", 0},
                                           StaleLockCase{"clock past 2^31 ms", 0x80000000u}),
                         [](const auto& p) { return p.param.clockShift == 0 ? "Young" : "Past2To31"; });

}  // namespace
}  // namespace shmtest
