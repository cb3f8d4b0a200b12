// Blocks: the checksum, the bytes a block is built into, and parsing one
// serialised block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "FramingBytes.h"
#include "vc_agent/VCDataBlock.h"

namespace {

using namespace veltro::test::framing;
using VirtualChannelAgent::computeChecksum;
using VirtualChannelAgent::VCDataBlock;
using veltro::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Words are read low byte first, and the missing half of an odd last word counts as 0: for abc,
// 0x6261 + 0x0063 = 0x62C4, whose complement is 0x9D3B. An empty range gives 0 and not FFFF, which
// keeps it apart from a range of zero bytes.
TEST(FramingChecksum, SumsLittleEndianWordsFoldsAndComplements) {
    struct Case {
        const char* what;
        Bytes range;
        std::uint16_t expected;
    };
    // In the wrapping case 65538 * 0xFFFF = 2^32 + 0xFFFE leaves 0xFFFE in 32 bits, so the
    // complement is 0x0001. A 64-bit sum would fold to 0xFFFF and give 0 instead.
    const Case cases[] = {
        {"empty range", {}, 0x0000},
        {"odd length: the last byte is a word of its own", text("abc"), 0x9D3B},
        {"single byte", hex("01"), 0xFFFE},
        {"a zero sum complements to FFFF", hex("00 00 00 00"), 0xFFFF},
        {"all ones", hex("FF FF"), 0x0000},
        {"five bytes", hex("01 02 03 04 05"), 0xF9F6},
        {"seven bytes", hex("01 02 03 04 05 06 07"), 0xF3EF},
        {"Internet checksum example, byte-swapped", hex("00 01 F2 03 F4 F5 F6 F7"), 0x0D22},
        // 65538 words of FFFF: the 32-bit sum wraps before it is folded.
        {"sum wraps modulo 2^32", Bytes(131076, 0xFF), 0x0001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computeChecksum(c.range.data(), static_cast<std::uint32_t>(c.range.size())), c.expected)
            << c.what;
    }
    // A null pointer gives 0 even with a length, so it has to be tested before the first read.
    EXPECT_EQ(computeChecksum(nullptr, 4), 0) << "null range";
}

TEST(FramingChecksum, EveryLengthAndAlignmentSumsEveryWordOnce) {
    // The sum runs in wide steps with a tail; each length around a step and
    // each start address must count every word once, and only once.
    Bytes bytes(200);
    // 131 is odd, so the 200 values all differ modulo 256, which makes it hard for a skipped or
    // doubled word to go unnoticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::uint32_t start = 0; start < 3; ++start) {
        for (std::uint32_t length = 1; length + start <= bytes.size(); ++length) {
            std::uint32_t sum = 0;
            for (std::uint32_t at = 0; at < length; at += 2) {
                // An odd length ends in a lone low byte; the byte after it is outside the range,
                // so 0 takes its place.
                const std::uint32_t high = at + 1 < length ? bytes[start + at + 1] : 0;
                sum += bytes[start + at] | high << 8;
            }
            // At most 100 words are added, so this sum cannot wrap. The first fold can carry
            // again, for example from 0x1FFFF to 0x10000, hence the second one.
            sum = (sum >> 16) + (sum & 0xFFFF);
            sum += sum >> 16;
            const auto expected = static_cast<std::uint16_t>(~sum & 0xFFFF);
            ASSERT_EQ(computeChecksum(bytes.data() + start, length), expected)
                << "start " << start << ", length " << length;
        }
    }
}

TEST(VCDataBlock, IsBuiltIntoItsSerialisedForm) {
    // Static, so that the lambdas below can name it without a capture.
    static const std::uint8_t routeBytes[] = {0x00, 0xFF, 0x10};
    struct Case {
        const char* what;
        // A factory, so that each block is constructed inside the loop, while the log capture is
        // active.
        std::function<std::shared_ptr<const VCDataBlock>()> make;
        std::string bytes;  // header | payload
        // getUIntValue reads a payload of four bytes, low byte first, and gives 0 for the other
        // lengths in this table.
        std::uint32_t uintValue;
        std::string stringValue;
    };
    const std::string R(kReserved);
    const Case cases[] = {
        {"text", [] { return std::make_shared<VCDataBlock>(2, "abc"); },
         "CD CD 3B 9D 02 17 00 00 00" + R + "| 61 62 63", 0, "abc"},
        {"empty text", [] { return std::make_shared<VCDataBlock>(7, ""); },
         "CD CD 00 00 07 14 00 00 00" + R, 0, ""},
        {"integer", [] { return std::make_shared<VCDataBlock>(4, std::uint32_t{0x01020304}); },
         "CD CD F9 FB 04 18 00 00 00" + R + "| 04 03 02 01", 0x01020304, "\x04\x03\x02\x01"},
        {"integer zero", [] { return std::make_shared<VCDataBlock>(3, std::uint32_t{0}); },
         "CD CD FF FF 03 18 00 00 00" + R + "| 00 00 00 00", 0, std::string(4, '\0')},
        {"bytes", [] { return std::make_shared<VCDataBlock>(5, routeBytes, 3u); },
         "CD CD EF 00 05 17 00 00 00" + R + "| 00 FF 10", 0, std::string("\x00\xFF\x10", 3)},
        {"no bytes", [] { return std::make_shared<VCDataBlock>(5, nullptr, 0u); },
         "CD CD 00 00 05 14 00 00 00" + R, 0, ""},
        {"four letters are 24 bytes and read as an integer too", [] { return std::make_shared<VCDataBlock>(2, "abcd"); },
         "CD CD 3B 39 02 18 00 00 00" + R + "| 61 62 63 64", 0x64636261, "abcd"},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto block = c.make();
        const Bytes expected = hex(c.bytes);
        ASSERT_TRUE(block->isValid());
        EXPECT_EQ(block->getType(), expected[4]);
        ASSERT_EQ(block->getSize(), expected.size());
        EXPECT_EQ(toHex(block->getData(), block->getSize()), toHex(expected));
        EXPECT_EQ(block->getUIntValue(), c.uintValue);
        EXPECT_EQ(block->getStringValue(), c.stringValue);

        const std::uint8_t* payload = nullptr;
        EXPECT_EQ(block->getPayload(&payload), expected.size() - 20);
        EXPECT_EQ(payload, expected.size() > 20 ? block->getData() + 20 : nullptr) << "a view into the block";
        // A null out pointer yields 0 even when the block has a payload.
        EXPECT_EQ(block->getPayload(nullptr), 0u);
    }
    EXPECT_THAT(framingLog(capture), IsEmpty());
}

// A block that holds nothing reads as nothing, whichever way it is asked.
void expectEmpty(const VCDataBlock& block) {
    EXPECT_FALSE(block.isValid());
    EXPECT_EQ(block.getType(), 0);
    EXPECT_EQ(block.getSize(), 0u);
    EXPECT_EQ(block.getData(), nullptr);
    // The address of a local marker tells an out pointer that was left alone from one that was set
    // to null.
    const std::uint8_t marker = 0;
    const std::uint8_t* payload = &marker;
    EXPECT_EQ(block.getPayload(&payload), 0u);
    EXPECT_EQ(payload, &marker);
    EXPECT_EQ(block.getUIntValue(), 0u);
    EXPECT_EQ(block.getStringValue(), "");
}

TEST(VCDataBlock, ParsesExactlyOneSerialisedBlock) {
    const Bytes abc = hex("CD CD 3B 9D 02 17 00 00 00" + std::string(kReserved) + "61 62 63");
    struct Case {
        const char* what;
        Bytes input;
        // Kept apart from input.size() so that a case can state fewer bytes than the buffer holds,
        // as the one with 22 of 23 does.
        std::uint32_t length;  // as given to the constructor
        bool valid;
    };
    // The length field must equal the given length and cover the 20-byte header. In the last case
    // field and length agree at 0, so it takes the minimum size to refuse it.
    const Case cases[] = {
        {"a built block", abc, 23, true},
        {"checksum and reserved bytes are taken as they are",
         hex("CD CD 00 00 02 17 00 00 00 | 01 02 03 04 05 06 07 08 09 0A 0B | 61 62 63"), 23, true},
        {"header only", hex("CD CD 00 00 07 14 00 00 00") + Bytes(11, 0), 20, true},
        {"length field above the given length", abc, 22, false},
        {"length field below the given length", abc + Bytes{0}, 24, false},
        {"message magic", hex("CB CB 3B 9D 02 17 00 00 00") + Bytes(14, 0), 23, false},
        {"shorter than a header", Bytes(abc.begin(), abc.begin() + 19), 19, false},
        {"length field 0", patch32(abc, 5, 0), 0, false},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VCDataBlock block(c.input.data(), c.length);
        if (!c.valid) {
            expectEmpty(block);
            continue;
        }
        ASSERT_TRUE(block.isValid());
        EXPECT_EQ(block.getType(), c.input[4]);
        EXPECT_EQ(toHex(block.getData(), block.getSize()), toHex(c.input));
        EXPECT_NE(block.getData(), c.input.data()) << "the block keeps its own copy";
    }
    // 23 is a possible block length, so the null pointer alone must cause the refusal.
    VCDataBlock fromNull(nullptr, 23);
    expectEmpty(fromNull);
    EXPECT_THAT(framingLog(capture), IsEmpty()) << "a block that does not parse is not logged";
}

TEST(VCDataBlock, RefusesPayloadsItCannotHoldWithoutReadingThem) {
    const std::uint8_t oneByte = 0x42;
    struct Case {
        const char* what;
        // Null is refused only together with a nonzero length; with length 0 it makes a valid
        // block without payload, as the table of built blocks shows.
        const void* data;
        std::uint32_t length;
        std::string log;
    };
    // 20 + 0xFFFFFFF0 is 4294967300, which would be 4 in 32 bits. The size must be computed in a
    // wider type, both for the check and for the logged number.
    const Case cases[] = {
        {"null data with a length", nullptr, 5, "Block data is null, size: 5"},
        // The block length would not fit its 32-bit field: refused before any
        // allocation or copy, so the single byte behind the pointer is never
        // read past.
        {"length beyond the 32-bit block length", &oneByte, 0xFFFFFFF0u, "Malloc failed, size: 4294967300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, because a refusal must log exactly one line.
        LogCapture capture;
        VCDataBlock block(5, c.data, c.length);
        expectEmpty(block);
        EXPECT_THAT(framingLog(capture), ElementsAre(c.log));
    }
}

}  // namespace
