// The statistics snapshot region: publication, fresh snapshots on request,
// the text's lines, and headers that another process of the user spoiled.
#include <cstring>
#include <future>
#include <thread>

#include "ShmTest.h"
#include "src/SharedMemory/src/StatsRegion.h"
#include "veltro/os/Text.h"

namespace shmtest {
namespace {

// Values go through encodeStatsValue and back through parseStatsText. A space, an equals sign or a
// line break left as it is would split the field or the line, so the number n after the name also
// checks that the rest of the line stayed in place.
TEST(StatsText, ValuesOfAnyBytesKeepTheirLineAndComeBackWhole) {
    // The two byte string needs its explicit length, since its first byte is a NUL. "%41" shows
    // that a percent sign survives even where it looks like an escape.
    const std::string values[] = {"Media-01", "", "two words", "a=b", "100%", "line\nbreak", std::string("\0\xFF", 2),
                                  "%41"};
    std::string text = "veltro-stats 1\n";
    for (const std::string& value : values) text += "stream name=" + encodeStatsValue(value) + " n=7\n";
    const std::vector<StatsRecord> records = parseStatsText(text);
    ASSERT_EQ(records.size(), 1 + std::size(values));
    EXPECT_EQ(records[0].kind, "veltro-stats");
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i + 1].kind, "stream");
        EXPECT_EQ(records[i + 1].field("name"), values[i]);
        EXPECT_EQ(records[i + 1].number("n"), 7u);
    }
}

// Empty lines give no record, repeated spaces give no empty field, and the last line counts
// without a line break. Four fields remain on the first record: a, b, c and d.
TEST(StatsText, LinesAreReadForgivingly) {
    const std::vector<StatsRecord> records =
        parseStatsText("\n\nagent  a=1 stray b=x c=99999999999999999999999 d=-1\nchannel");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fields.size(), 4u);  // "stray" has no value
    EXPECT_EQ(records[0].number("a"), 1u);
    EXPECT_EQ(records[0].number("b"), 0u);  // not numbers: 0
    EXPECT_EQ(records[0].number("c"), 0u);
    EXPECT_EQ(records[0].number("d"), 0u);
    EXPECT_EQ(records[0].number("missing"), 0u);
    EXPECT_EQ(records[1].kind, "channel");
}

using StatsRegionTest = ShmTest;

// Generations count publications from 1. A plain read returns the snapshot that is there; a read
// with a request must wait for a newer one.
TEST_F(StatsRegionTest, AReaderGetsWhatWasPublishedAndAFreshOneWhenItAsks) {
    StatsRegionReader early;
    EXPECT_FALSE(early.open(region));  // no agent publishes yet

    StatsRegionWriter writer;
    ASSERT_TRUE(writer.create(region));
    StatsRegionReader reader;
    ASSERT_TRUE(reader.open(region));
    EXPECT_FALSE(reader.read(false, 50));  // nothing published yet

    ASSERT_TRUE(writer.publish("agent n=1\n"));
    auto first = reader.read(false, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "agent n=1\n");
    EXPECT_EQ(first->generation, 1u);

    // The agent's side waits for a request and answers it.
    std::thread agent([&] {
        // Wakes on the reader's request below. Publishing only after that makes the second
        // snapshot an answer to it, whichever thread runs first.
        writer.waitForRequest(10000);
        writer.publish("agent n=2\n");
    });
    auto fresh = reader.read(true, 10000);
    agent.join();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->text, "agent n=2\n");
    EXPECT_EQ(fresh->generation, 2u);
    // Generation 2 is the newest, so this waits its 50 ms and comes back empty.
    EXPECT_FALSE(reader.readAfter(fresh->generation, 50));  // nothing newer
}

// The channel's word in the header: each state the agent stores is what a
// client's view loads at once, without the lock; an agent that starts anew
// says "not yet up" whatever the one before left; a word of no known state,
// a view of nothing, and a header of another layout read as unsaid. A
// reader of the snapshots (as older clients read them) is not disturbed.
TEST_F(StatsRegionTest, TheChannelsStateIsSeenAtOnceAndOlderReadersReadAsBefore) {
    PublishedChannelView none;
    EXPECT_FALSE(none.open(region));
    EXPECT_EQ(none.load(), PublishedChannel::Unsaid);

    StatsRegionWriter writer;
    ASSERT_TRUE(writer.create(region));
    PublishedChannelView view;
    ASSERT_TRUE(view.open(region));
    EXPECT_EQ(view.load(), PublishedChannel::NotYetUp);
    for (PublishedChannel state : {PublishedChannel::Up, PublishedChannel::Down, PublishedChannel::Up,
                                   PublishedChannel::Ending}) {
        writer.publishChannel(state);
        EXPECT_EQ(view.load(), state);
    }
    ASSERT_TRUE(writer.publish("agent n=1\n"));
    StatsRegionReader reader;
    ASSERT_TRUE(reader.open(region));
    const auto snapshot = reader.read(false, 1000);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, "agent n=1\n");

    StatsRegionWriter next;  // the next agent takes the objects over
    ASSERT_TRUE(next.create(region));
    EXPECT_EQ(view.load(), PublishedChannel::NotYetUp);

    auto mapping = veltro::os::FileMapping::open(veltro::os::widen("Local\\" + region));
    ASSERT_TRUE(mapping);
    auto header = mapping.map(kStatsHeaderSize);
    ASSERT_TRUE(header);
    const uint32_t unknown = 5;
    std::memcpy(header.data() + 28, &unknown, sizeof unknown);
    EXPECT_EQ(view.load(), PublishedChannel::Unsaid);
    const uint32_t otherLayout = kStatsLayoutVersion + 1;
    std::memcpy(header.data() + 8, &otherLayout, sizeof otherLayout);
    PublishedChannelView ofAnotherLayout;
    EXPECT_FALSE(ofAnotherLayout.open(region));
    EXPECT_EQ(ofAnotherLayout.load(), PublishedChannel::Unsaid);
}

// A process of the user that holds the snapshot's lock when the agent makes
// it delays the statistics until it lets go, not for the agent's life.
TEST_F(StatsRegionTest, ALockHeldWhenTheAgentStartsDelaysItsStatisticsOnly) {
    std::promise<void> held;
    std::promise<void> release;
    // A Windows mutex belongs to the thread that locked it, and that thread may lock it again. The
    // holder must therefore be another thread than the one that publishes, and must unlock the
    // mutex itself.
    std::thread holder([&] {
        ZEDUzirevizuVovuvi::NamedMutex mutex;
        ASSERT_TRUE(mutex.create("Local\\" + region + "_lock"));
        ASSERT_TRUE(mutex.lock());
        held.set_value();
        release.get_future().wait();
        mutex.unlock();
    });
    // Without this wait the writer could be created before the lock is taken.
    held.get_future().wait();
    StatsRegionWriter writer;
    EXPECT_TRUE(writer.create(region));
    // The refused text is not kept for later: the snapshot read at the end is the second one.
    EXPECT_FALSE(writer.publish("agent n=1\n"));
    release.set_value();
    // The join makes sure that the unlock has happened before the next publish.
    holder.join();
    EXPECT_TRUE(writer.publish("agent n=2\n"));
    StatsRegionReader reader;
    ASSERT_TRUE(reader.open(region));
    auto snapshot = reader.read(false, 1000);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, "agent n=2\n");
}

TEST_F(StatsRegionTest, TextBeyondTheCapacityIsCutAfterItsLastWholeLine) {
    StatsRegionWriter writer;
    ASSERT_TRUE(writer.create(region));
    // 7 + 90 + 3 characters, the line break included.
    const std::string line = "stream " + std::string(90, 'x') + "=1\n";  // 100 bytes
    std::string text;
    while (text.size() <= kStatsTextCapacity) text += line;
    ASSERT_TRUE(writer.publish(text));
    StatsRegionReader reader;
    ASSERT_TRUE(reader.open(region));
    auto snapshot = reader.read(false, 1000);
    ASSERT_TRUE(snapshot);
    // The integer division drops the part of a line that does not fit: a capacity of 250, say,
    // would leave 250 / 100 * 100 = 200 bytes. The publish itself still succeeds.
    EXPECT_EQ(snapshot->text.size(), kStatsTextCapacity / line.size() * line.size());
    EXPECT_EQ(snapshot->text, text.substr(0, snapshot->text.size()));
}

TEST_F(StatsRegionTest, ASpoiledHeaderIsRefusedAndNothingIsCopiedFromIt) {
    StatsRegionWriter writer;
    ASSERT_TRUE(writer.create(region));
    ASSERT_TRUE(writer.publish("agent n=1\n"));
    veltro::os::FileMapping mapping = veltro::os::FileMapping::open(veltro::os::widen("Local\\" + region));
    ASSERT_TRUE(mapping);
    // The header is enough, since the four fields changed below lie in it.
    veltro::os::MappedView view = mapping.map(kStatsHeaderSize);
    ASSERT_TRUE(view);
    StatsRegionReader reader;
    ASSERT_TRUE(reader.open(region));
    struct Spoil {
        const char* what;
        uint32_t offset;
        uint32_t value;
    };
    // Byte offsets into the header with a wrong value for each; the first three are just one above
    // the accepted value.
    const Spoil spoils[] = {
        {"length past the capacity", 24, kStatsTextCapacity + 1},
        {"capacity past the mapping", 12, kStatsTextCapacity + 1},
        {"another layout version", 8, kStatsLayoutVersion + 1},
        {"another magic", 0, 0x41414141},
    };
    for (const Spoil& spoil : spoils) {
        SCOPED_TRACE(spoil.what);
        uint32_t kept = 0;
        std::memcpy(&kept, view.data() + spoil.offset, sizeof kept);
        std::memcpy(view.data() + spoil.offset, &spoil.value, sizeof spoil.value);
        EXPECT_FALSE(reader.read(false, 50));
        std::memcpy(view.data() + spoil.offset, &kept, sizeof kept);
        // Reading again with the old value back shows that this one field caused the refusal, and
        // that a refusal does not make the reader unusable.
        EXPECT_TRUE(reader.read(false, 50));
    }
}

}  // namespace
}  // namespace shmtest
