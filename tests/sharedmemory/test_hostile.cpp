// Headers written by another process are outside input: a reader never reads
// outside its mapping, never allocates what a header announces, drops what
// does not add up with a log line, consumes it so that the writer can go on,
// and delivers the next proper message.
#include "src/SharedMemory/src/SharedMemoryBroadcast.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "ShmTest.h"

namespace shmtest {
namespace {

using Nyx::nyxlogger::LOG_DEBUG;
using namespace SharedMemoryLayout;

// One row of the table. In chunks, "2:1:5000:4096" stands for the first of two chunks, carrying
// 4096 bytes of a message of 5000.
struct HostileCase {
    const char* label;
    std::string chunks;  // count:number:total:length, ... as the peer posts them
    std::string line;    // what the reader logs
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.label; }

class HostileHeaderTest : public ShmTest, public ::testing::WithParamInterface<HostileCase> {};

// The reader takes chunks through its observer while a separate process posts them. Exit code 0
// shows that the peer could go on after its chunks, the log line shows which check refused the
// message, and a count of exactly one shows that nothing of it was delivered.
TEST_P(HostileHeaderTest, TheReaderDropsItAndTakesTheNextMessage) {
    const auto& c = GetParam();
    constexpr uint32_t ds = 4096;
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(reader->Open(region, ds));
    Collector collector;
    reader->subscribeObserver(&collector);
    // The hostile chunks, then a proper message of one chunk.
    auto writer = peer("raw", {"size=" + std::to_string(ds), "seed=11", "chunks=" + c.chunks + ",1:1:100:100"});
    EXPECT_EQ(writer->waitExit(30000ms), 0) << "a chunk was left in the region";
    ASSERT_TRUE(collector.waitCount(1));
    EXPECT_TRUE(log.waitFor(c.line)) << c.label;
    // The collector is declared after the reader and so is destroyed first; it has to be taken off
    // while it still exists.
    reader->unsubscribeObserver(&collector);
    auto got = collector.messages();
    ASSERT_EQ(got.size(), 1u);
    // Seed and length are those given to the peer, so equality also shows that no bytes of a
    // dropped message were left in front.
    EXPECT_EQ(got[0], makeMessage(11, 0, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeaderTest,
    ::testing::Values(
        HostileCase{"chunk length above the data size", "1:1:100:5000", "Invalid message length. Dismiss message."},
        HostileCase{"chunk length far beyond the mapping", "1:1:4294967295:4294967295",
                    "Invalid message length. Dismiss message."},
        HostileCase{"chunk longer than the total", "1:1:100:4096", "Invalid message length. Dismiss message."},
        HostileCase{"total grows between chunks", "2:1:5000:4096,2:2:9000:904",
                    "Invalid message length. Dismiss message."},
        HostileCase{"last chunk short of the total", "2:1:5000:4096,2:2:5000:10",
                    "Invalid message length. Dismiss message."},
        HostileCase{"total above the largest message", "70000:1:300000000:4096", "Message too long. Dismiss message."},
        HostileCase{"largest total and count", "4294967295:1:4294967295:4096", "Message too long. Dismiss message."},
        HostileCase{"chunk number above the count", "2:3:5000:904", "Invalid chunk header. Dismiss message."},
        // To a reader that offered to take batches (every reader here) this
        // is a batch, whose fill word (the pattern's first bytes) is no fill.
        HostileCase{"chunk number zero", "1:0:100:100", "Invalid batch. Dismiss batch."},
        HostileCase{"chunk number zero of a count of two", "2:0:100:100", "Invalid chunk header. Dismiss message."},
        HostileCase{"chunk count zero", "0:1:100:100", "Invalid chunk header. Dismiss message."},
        HostileCase{"chunk out of order", "3:1:9000:4096,3:3:9000:808", "Invalid chunk header. Dismiss message."},
        HostileCase{"chunk count changes", "3:1:9000:4096,2:2:9000:4096", "Invalid chunk header. Dismiss message."},
        HostileCase{"chunk without its first", "2:2:5000:904", "Receiving broken message"}),
    [](const auto& p) {
        std::string label = p.param.label;
        for (char& ch : label) {
            if (ch == ' ') ch = '_';
        }
        return label;
    });

using HostileTest = ShmTest;

TEST_F(HostileTest, TheBroadcastReaderChecksBothLengths) {
    constexpr uint32_t ds = 64;
    SharedMemoryBroadcast reader;
    ASSERT_TRUE(reader.Open(region, ds));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, ds));
    // Plays the writer by hand. The id goes up last, when data and lengths are already in place,
    // and the copy is capped at the data size whatever the header announces.
    auto post = [&](uint32_t total, uint32_t length, const std::string& bytes) {
        std::memcpy(raw.data(), bytes.data(), std::min<std::size_t>(bytes.size(), ds));
        raw.setField(kChunkCountOffset, 1);
        raw.setField(kChunkNumberOffset, 1);
        raw.setField(kTotalLengthOffset, static_cast<int32_t>(total));
        raw.setField(kChunkLengthOffset, static_cast<int32_t>(length));
        raw.setField(kMessageIdOffset, raw.messageId() + 1);
    };
    uint32_t size = 0;
    const int32_t inProgressBefore = raw.readId();  // the sign of the reader's open
    // Each pair breaks the limit of 64 in at least one length; 65 is the smallest value that does.
    for (auto [total, length] : {std::pair<uint32_t, uint32_t>{10, 1000000}, {1000000, 10}, {65, 65}, {10, 65}}) {
        post(total, length, "xxxxxxxxxx");
        EXPECT_EQ(reader.ReadData(size, 0), "");
    }
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Invalid message length!"), 4u);
    EXPECT_EQ(raw.readId(), inProgressBefore);  // readers in progress back to none
    // Six bytes are copied but five announced, so the reader must go by the header and return
    // "prope".
    post(5, 5, "proper");
    EXPECT_EQ(reader.ReadData(size, 0), "prope");
    EXPECT_EQ(size, 5u);
}

}  // namespace
}  // namespace shmtest
