// Regions: the factory, attaching by name and size, sizes and names that are
// refused, Close with its zero fill, and release without Close.
#include <climits>
#include <memory>

#include "src/SharedMemory/src/MultipleWritersOneReaderSM.h"
#include "src/SharedMemory/src/SharedMemoryBroadcast.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/SharedMemory/src/Windows/SharedMemoryWin.h"
#include "ShmTest.h"

namespace shmtest {
namespace {

using Nyx::nyxlogger::LOG_DEBUG;
using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_INFO;
using SharedMemoryLayout::kHeaderSize;

// Pins how a shared memory object gets, keeps and gives up its named region. The tests attach
// through Create or Open, then compare three views of the outcome: the return value, the log
// lines, and the region's bytes as read through a separate raw attachment. That raw attachment
// also holds the region, so bytes can still be examined after the tested object has closed or
// gone. The fixture's log adds up over a test, so tests that loop clear it after each pass to keep
// exact counts meaningful.
TEST(SharedMemoryFactory, MakesTheClassOfEachKindAndNothingForOthers) {
    auto plain = createSharedMemory(PLAIN);
    auto broadcast = createSharedMemory(BROADCAST);
    auto multi = createSharedMemory(MULTIPLE_WRITERS);
    ASSERT_TRUE(plain && broadcast && multi);
    // This cast would also accept a class derived from SharedMemoryWin, so the next check is
    // needed to rule out the broadcast class.
    EXPECT_NE(dynamic_cast<SharedMemoryWin*>(plain.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SharedMemoryBroadcast*>(plain.get()), nullptr);
    EXPECT_NE(dynamic_cast<SharedMemoryBroadcast*>(broadcast.get()), nullptr);
    EXPECT_NE(dynamic_cast<MultipleWritersOneReaderSM*>(multi.get()), nullptr);
    // Values that name no kind must give a null pointer, not some default class; one is tried on
    // each side of the valid range.
    EXPECT_EQ(createSharedMemory(static_cast<SharedMemoryKind>(3)), nullptr);
    EXPECT_EQ(createSharedMemory(static_cast<SharedMemoryKind>(-1)), nullptr);
}

using RegionTest = ShmTest;

TEST_F(RegionTest, ParticipantsOfOneNameShareTheBytes) {
    // Stays in scope for the whole test: the raw check below expects the message itself at the
    // very start of the data area, where a batch would have its fill word.
    NoBatches chunksOnly;
    auto writer = createSharedMemory(PLAIN);
    auto reader = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 256));
    EXPECT_EQ(log.countExact(LOG_INFO, "Creating shared memory: Local\\" + region), 1u);
    EXPECT_EQ(log.count("Shared Memory is already created."), 0u);
    ASSERT_TRUE(reader->Open(region, 256));
    EXPECT_EQ(log.countExact(LOG_INFO, "Shared Memory is already created. SM: " + region), 1u);
    EXPECT_EQ(writer->GetName(), region);

    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 256));
    uint32_t length = 5;
    ASSERT_TRUE(writer->WriteData("hello", length));
    // The first write moves the message id from 0 to 1. WriteData has returned although nobody has
    // read yet, which is why one thread can play both sides here.
    EXPECT_EQ(raw.messageId(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()), 5), "hello");
    uint32_t got = 0;
    EXPECT_EQ(reader->ReadData(got, 1000), "hello");
    EXPECT_EQ(got, 5u);
    // Taking the message brings the read id level with the message id; this is how the writer
    // learns that the chunk was consumed.
    EXPECT_EQ(raw.readId(), 1);
}

// The mapping covers header and data, so the first region has 32 + 100 = 132 bytes and the larger
// participant asks for 133. Where sizes are kept in whole pages both fit in the same page and the
// mapping would succeed, hence the skip.
TEST_F(RegionTest, ALargerParticipantCannotMapASmallerRegion) {
    if (veltro::test::underWine()) GTEST_SKIP() << "wine keeps a mapping's size in whole pages: 101 bytes fit";
    auto first = createSharedMemory(PLAIN);
    ASSERT_TRUE(first->Create(region, 100));
    auto larger = createSharedMemory(PLAIN);
    EXPECT_FALSE(larger->Open(region, 101));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Failed to map shared memory: " + region), 1u);
    // The failed participant holds nothing and can attach elsewhere.
    EXPECT_TRUE(larger->Open(region + "_other", 101));
}

TEST_F(RegionTest, CloseZeroFillsTheRegionForEveryone) {
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    std::string message(100, 'x');
    // Only the first 40 of the 100 bytes are written; 40 fits the 64-byte data area, so a single
    // chunk results and the write needs no reader.
    uint32_t length = 40;
    ASSERT_TRUE(writer->WriteData(message.data(), length));  // one chunk, left waiting
    ASSERT_EQ(raw.messageId(), 1);

    EXPECT_TRUE(writer->Close());
    EXPECT_EQ(log.countExact(LOG_INFO, "Shared Memory closed."), 1u);
    // Covers header and data, 96 bytes in all, so the message id and lengths must be gone as well
    // as the text. The assertion stops at the first byte that is not zero.
    for (uint32_t i = 0; i < 64 + kHeaderSize; ++i) ASSERT_EQ(raw.bytes()[i], 0) << "byte " << i;

    // A closed object is not attached again and refuses the exchange.
    EXPECT_FALSE(writer->Create(region, 64));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Shared Memory already initialized. SM: " + region), 1u);
    EXPECT_FALSE(writer->WriteData(message.data(), length));
    uint32_t got = 0;
    EXPECT_EQ(writer->ReadData(got, 10), "");
    // Both the write and the read above are refused; the test asks for at least one line and does
    // not pin how many each of them logs.
    EXPECT_GE(log.countExact(LOG_DEBUG, "Illegal operation!"), 1u);
}

TEST_F(RegionTest, ASecondAttachmentFailsAndLeavesTheRegionAlone) {
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("abc", length));
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    // The copy includes the header because a Create that does attach resets the message id to 0; a
    // refused one must not get that far.
    std::string before(reinterpret_cast<char*>(raw.bytes()), 64 + kHeaderSize);

    EXPECT_FALSE(writer->Create(region, 64));
    EXPECT_FALSE(writer->Open(region + "_other", 64));
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Shared Memory already initialized. SM: " + region), 1u);
    // The line names the region that was asked for, while GetName below still gives the one the
    // object is attached to.
    EXPECT_EQ(log.countExact(LOG_DEBUG, "Shared Memory already initialized. SM: " + region + "_other"), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.bytes()), 64 + kHeaderSize), before);
    EXPECT_EQ(writer->GetName(), region);

    // Still attached to its own region.
    raw.ack();
    // "abc" was never read, so the raw attachment acknowledges it in a reader's place before this
    // write. The id then goes from 1 to 2, which shows that the refused calls did not restart the
    // count.
    EXPECT_TRUE(writer->WriteData("def", length));
    EXPECT_EQ(raw.messageId(), 2);
}

struct SizeCase {
    uint32_t size;
    bool accepted;
};

// GoogleTest finds this by argument lookup and prints the size in its messages instead of the
// struct's raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size; }

class RegionSizeTest : public ShmTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RegionSizeTest, SizesOutsideTheLimitsAreRefusedBeforeAnythingIsMade) {
    const auto& c = GetParam();
    for (bool create : {true, false}) {
        auto object = createSharedMemory(PLAIN);
        // Create and Open get different names, so a region left by one pass cannot affect the
        // other.
        std::string name = region + (create ? "_c" : "_o");
        bool attached = create ? object->Create(name, c.size) : object->Open(name, c.size);
        EXPECT_EQ(attached, c.accepted) << "size " << c.size;
        if (!c.accepted) {
            EXPECT_EQ(log.count("Invalid shared memory size: " + std::to_string(c.size)), 1u);
            // Checked while the object is still alive: a mapping it had made before refusing the
            // size would still be held and would be found here.
            EXPECT_FALSE(veltro::os::FileMapping::open(veltro::os::widen("Local\\" + name)));
        }
        log.clear();
    }
}

// The cases sit on both sides of each limit. Near the top, UINT32_MAX - 32 plus the header is
// still UINT32_MAX, one more wraps to 0, and UINT32_MAX itself wraps to 31. A limit applied only
// after adding the header would take those last two for small sizes.
INSTANTIATE_TEST_SUITE_P(Sizes, RegionSizeTest,
                         ::testing::Values(SizeCase{0, false}, SizeCase{1, true},
                                           SizeCase{SharedMemoryLayout::kMaxDataSize, true},
                                           SizeCase{SharedMemoryLayout::kMaxDataSize + 1, false},
                                           SizeCase{UINT32_MAX - kHeaderSize, false},
                                           SizeCase{UINT32_MAX - kHeaderSize + 1, false},  // size + 32 wraps to 0
                                           SizeCase{UINT32_MAX, false}));

struct NameCase {
    const char* label;
    std::string name;
    int level;
    std::string text;      // the line that tells why, followed by the name
    // Needed for the tab case: the name holds a real tab character, but the log shows a backslash
    // and a t. When left empty, the name itself is expected.
    std::string logged{};  // the name as the log writes it, when it differs
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class RegionNameTest : public ShmTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RegionNameTest, NamesThePlatformRefusesFailWithTheirLine) {
    const auto& c = GetParam();
    for (bool create : {true, false}) {
        auto object = createSharedMemory(PLAIN);
        EXPECT_FALSE(create ? object->Create(c.name, 64) : object->Open(c.name, 64));
        // The exact line shows which step refused the name, not merely that attaching failed.
        EXPECT_EQ(log.countExact(c.level, c.text + (c.logged.empty() ? c.name : c.logged)), 1u) << c.label;
        log.clear();
    }
}

// The three length cases fail at different objects because each is made under its own name derived
// from the region's. 176 is the shortest length refused here; 175 is shown to work in the test
// that follows.
INSTANTIATE_TEST_SUITE_P(
    Names, RegionNameTest,
    ::testing::Values(
        NameCase{"empty", "", LOG_DEBUG, "Failed to create/open shared memory: "},
        NameCase{"slash", "a/b", LOG_ERROR, "CreateMutex for shared memory start failed, stream: "},
        NameCase{"backslash", "a\\b", LOG_ERROR, "CreateMutex for shared memory start failed, stream: "},
        NameCase{"not ascii", "caf\xC3\xA9", LOG_ERROR, "CreateMutex for shared memory start failed, stream: "},
        NameCase{"control", "tab\there", LOG_ERROR, "CreateMutex for shared memory start failed, stream: ",
                 "tab\\there"},
        NameCase{"too long for the mutex", std::string(192, 'm'), LOG_ERROR,
                 "CreateMutex for shared memory start failed, stream: "},
        NameCase{"too long for the read condition", std::string(177, 'r'), LOG_ERROR,
                 "Create condition for reading shared memory start failed, stream: "},
        NameCase{"too long for the write condition", std::string(176, 'w'), LOG_ERROR,
                 "Create condition for writing to  shared memory start failed, stream: "}),
    [](const auto& p) {
        std::string label = p.param.label;
        for (char& ch : label) {
            // GoogleTest allows no spaces in test names, so "not ascii" becomes "not_ascii".
            // Labels must stay distinct after this change.
            if (ch == ' ') ch = '_';
        }
        return label;
    });

TEST_F(RegionTest, TheLongestNameWorks) {
    auto object = createSharedMemory(PLAIN);
    EXPECT_TRUE(object->Create(std::string(175, 'n'), 64));
}

TEST_F(RegionTest, DestroyingWithoutCloseReleasesTheMappingWithoutZeroFill) {
    auto writer = createSharedMemory(PLAIN);
    ASSERT_TRUE(writer->Create(region, 64));
    uint32_t length = 3;
    ASSERT_TRUE(writer->WriteData("abc", length));
    {
        auto other = createSharedMemory(PLAIN);
        // A second participant comes and goes while the writer stays attached; its destructor must
        // release only its own hold and leave the data bytes alone.
        ASSERT_TRUE(other->Create(region, 64));
        other.reset();
    }
    // The remaining participant still sees the region as it was.
    RawRegion raw;
    ASSERT_TRUE(raw.attach(region, 64));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()), 3), "abc");
    EXPECT_EQ(log.count("Shared Memory closed."), 0u);

    // Once the last holder has gone, so has the region.
    writer.reset();
    // The raw attachment is a holder too; without dropping it the region would outlive the writer
    // and the open below would succeed.
    raw = RawRegion();
    EXPECT_FALSE(veltro::os::FileMapping::open(veltro::os::widen("Local\\" + region)));
}

}  // namespace
}  // namespace shmtest
