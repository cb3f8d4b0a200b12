// Messages: the bytes they serialise into, verification and parsing of
// received buffers, the getters, and copies that share blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FramingBytes.h"
#include "vc_agent/VCMessage.h"

namespace {

using namespace veltro::test::framing;
using namespace VirtualChannelAgent;
using veltro::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Validity and a known type are separate. setType marks the message valid for each code tried
// here, and hasKnownType tells whether the code is a listed operation, so a valid message can
// carry an unknown type such as 13.
TEST(VCMessage, StartsInvalidAndSetTypeMarksItValid) {
    VCMessage message;
    EXPECT_FALSE(message.isValid());
    EXPECT_EQ(message.getType(), CTL_NOOP);
    EXPECT_EQ(message.getSize(), 20u);

    struct Case {
        std::uint8_t code;
        bool known;
    };
    for (const Case c : {Case{CTL_NOOP, true}, Case{8, true}, Case{CTL_LOGFLUSH, true}, Case{CTL_S_CREDIT, true}, Case{13, false},
                         Case{255, false}}) {
        VCMessage typed;
        typed.setType(c.code);
        // int{} makes the code print as a number; a uint8_t would be streamed as a character.
        EXPECT_TRUE(typed.isValid()) << int{c.code};
        EXPECT_EQ(typed.getType(), c.code);
        EXPECT_EQ(typed.hasKnownType(), c.known) << int{c.code};
    }
}

// The setters append their blocks in call order, each with its own header, and the message length
// includes the message header: for abc, 20 + 23 = 43 = 0x2B. The message checksum covers
// everything after that header, including the block headers and their checksums.
TEST(VCMessage, SerialisesHeaderAndBlocksInOrder) {
    struct Case {
        const char* what;
        std::function<void(VCMessage&)> build;
        std::string bytes;  // message header | block header | payload ...
    };
    const std::string R(kReserved);
    const Case cases[] = {
        {"no blocks", [](VCMessage& m) { m.setType(CTL_DISCONNECT); },
         "CB CB 00 00 05 14 00 00 00" + R},
        {"stream name abc",
         [](VCMessage& m) {
             // The body's words 0xCDCD + 0x9D3B + 0x1702 + 0x6261 + 0x0063 make 0x1E4CE, which
             // folds to 0xE4CF; the complement 0x1B30 is stored as 30 1B.
             m.setType(CTL_S_CREATE);
             m.setStreamName("abc");
         },
         "CB CB 30 1B 06 2B 00 00 00" + R + "| CD CD 3B 9D 02 17 00 00 00" + R + "| 61 62 63"},
        {"unsupported operation 12",
         [](VCMessage& m) {
             m.setType(CTL_MESSAGE_TYPE_NOTSUPPORTED);
             m.setUnsupportedMessageType(12);
         },
         "CB CB 31 1A 01 2C 00 00 00" + R + "| CD CD F3 FF 01 18 00 00 00" + R + "| 0C 00 00 00"},
        {"name, then two integers",
         [](VCMessage& m) {
             // The name block has 21 bytes, so the integer blocks start at odd body offsets, 21
             // and 45, and their bytes change places within the summed words. A block's checksum
             // and payload add up to 0xFFFF, which leaves the folded sum unchanged, so the magic,
             // type and length words suffice: 0xE2CF for the name, then 0xE5D0 and 0xE5D1 swapped
             // to 0xD0E5 and 0xD1E5. Together they make 0x28599, folded 0x859B, complement 0x7A64,
             // stored as 64 7A.
             m.setType(CTL_S_CREATE);
             m.setStreamName("m");
             m.setStreamType(1);
             m.setStreamSize(0x01020304);
         },
         "CB CB 64 7A 06 59 00 00 00" + R +                   //
             "| CD CD 92 FF 02 15 00 00 00" + R + "| 6D" +     //
             "| CD CD FE FF 03 18 00 00 00" + R + "| 01 00 00 00" +  //
             "| CD CD F9 FB 04 18 00 00 00" + R + "| 04 03 02 01"},
        {"an unknown operation code is written as it is", [](VCMessage& m) { m.setType(200); },
         "CB CB 00 00 C8 14 00 00 00" + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VCMessage message;
        c.build(message);
        const Bytes expected = hex(c.bytes);
        EXPECT_EQ(message.getSize(), expected.size());
        EXPECT_EQ(toHex(serialize(message)), toHex(expected));
    }
}

// A block's own sum can be added as it is when the block starts at an even offset of the body; at
// an odd offset its two bytes must trade places first. A block of odd size changes the parity for
// everything after it, so the cases vary where such blocks stand.
TEST(VCMessage, TheChecksumCoversTheBodyWhateverTheBlocksLengths) {
    // Summed from the blocks' byte sums wherever they lie: the header carries
    // the checksum of the body's bytes.
    const std::string even(64, 'e');
    const std::string odd(33, 'o');
    const std::string ones(4099, '\xff');
    std::string varied(1001, '\0');
    // The i / 251 term keeps the pattern from repeating after 256 bytes, as i * 37 alone would.
    for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>(i * 37 + i / 251);
    struct Case {
        const char* what;
        std::function<void(VCMessage&)> build;
    };
    const Case cases[] = {
        {"even blocks", [&](VCMessage& m) { m.setStreamName("ab"); m.setRouteData(even.data(), 64); }},
        {"an odd block last", [&](VCMessage& m) { m.setStreamSize(7); m.setRouteData(odd.data(), 33); }},
        {"an odd block first", [&](VCMessage& m) { m.setStreamName("abc"); m.setRouteData(even.data(), 64); }},
        {"an empty block between", [&](VCMessage& m) { m.setStreamName(""); m.setRouteData(odd.data(), 33); }},
        // Bytes that differ from their neighbours: a block summed as if it lay
        // on a word while it does not would give another checksum.
        {"varied bytes after an odd block", [&](VCMessage& m) { m.setStreamName("abc"); m.setRouteData(varied.data(), 1001); }},
        {"two odd blocks, then varied bytes", [&](VCMessage& m) {
             // Blocks of 23 and 21 bytes bring the route block back to an even offset, 44, so its
             // sum must not be swapped.
             m.setStreamName("abc");
             m.setSupportedStreams("x");
             m.setRouteData(varied.data(), 1000);
         }},
        {"all bits set after an odd block", [&](VCMessage& m) { m.setStreamName("a"); m.setRouteData(ones.data(), 4099); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VCMessage built;
        built.setType(CTL_S_ROUTE);
        c.build(built);
        const Bytes bytes = serialize(built);
        // serialize returns an empty vector on failure, and size() - 20 would then wrap to a huge
        // length.
        ASSERT_GE(bytes.size(), 20u);
        const auto body = static_cast<std::uint32_t>(bytes.size() - 20);
        const std::uint16_t inHeader = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
        EXPECT_EQ(inHeader, computeChecksum(bytes.data() + 20, body));
        // Parsed blocks carry no sums of their own: serialised again, the
        // message is the same bytes.
        VCMessage parsed;
        ASSERT_TRUE(parsed.parseFromArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        EXPECT_EQ(toHex(serialize(parsed)), toHex(bytes));
    }
}

// A refused call must leave the buffer as it was. A null buffer and size 0 are refused silently,
// while a buffer that exists but is too small also logs a line.
TEST(VCMessage, SerialisesOnlyIntoABufferOfAtLeastGetSizeBytes) {
    VCMessage message;
    message.setType(CTL_S_ROUTE);
    message.setStreamName("abc");
    const Bytes expected = serialize(message);
    ASSERT_EQ(expected.size(), 43u);

    struct Case {
        const char* what;
        std::size_t bufferSize;
        bool nullBuffer;
        bool written;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"exactly getSize() bytes", 43, false, true, {}},
        {"larger buffer: only getSize() bytes are written", 50, false, true, {}},
        {"one byte less", 42, false, false, {"Buffer size is not enough."}},
        {"header only", 20, false, false, {"Buffer size is not enough."}},
        {"size 0", 0, false, false, {}},
        {"null buffer", 43, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        // The filler shows where bytes were written: in the 50-byte buffer, bytes 43 to 49 must
        // still be 0xEE.
        Bytes buffer(c.bufferSize, 0xEE);
        void* target = c.nullBuffer ? nullptr : buffer.data();
        EXPECT_EQ(message.serializeToArray(target, static_cast<std::uint32_t>(c.bufferSize)), c.written);
        // This is the expected content: all filler after a refusal, otherwise the message with any
        // filler left behind it.
        Bytes untouched(c.bufferSize, 0xEE);
        if (c.written) std::copy(expected.begin(), expected.end(), untouched.begin());
        EXPECT_EQ(toHex(buffer), toHex(untouched));
        EXPECT_THAT(framingLog(capture), ElementsAreArray(c.log));
    }
}

// Parsing has two stages. The header check wants at least 20 bytes, the message magic and a total
// length equal to the buffer size; failing it leaves an invalid message of type 0 without blocks.
// Then the blocks are read in turn, and the first bad one makes the call return false, while the
// message stays valid and keeps its type and the blocks before it. So isValid does not prove that
// parsing succeeded.
TEST(VCMessage, ParsesOnlyWholeWellFormedMessages) {
    const Bytes abcBlock = rawBlock(STREAM_NAME, text("abc"));
    const Bytes abcMessage = rawMessage(CTL_S_CREATE, abcBlock);
    const Bytes bareBlockHeader = rawHeader(0xCDCD, STREAM_NAME, 20);
    struct Case {
        const char* what;
        Bytes input;
        bool parsed;
        bool valid;
        std::uint8_t type;
        std::uint32_t keptSize;  // getSize() afterwards: 20 + the blocks kept
        std::vector<std::string> log;
    };
    // A block length must lie between 20 and the bytes left. 0 would not move the parser forward,
    // 24 exceeds the 23 bytes left, and 0xFFFFFFFF added to position 20 in 32 bits would wrap to
    // 19. Where a good block precedes the bad one, it is kept and the size ends at 20 + 23 = 43.
    const Case cases[] = {
        {"one block", abcMessage, true, true, CTL_S_CREATE, 43, {}},
        {"no blocks", rawMessage(CTL_CONNECTED), true, true, CTL_CONNECTED, 20, {}},
        {"a block with an empty payload", rawMessage(CTL_CONNECT, bareBlockHeader), true, true, CTL_CONNECT, 40, {}},
        {"unknown operation code", rawMessage(200), true, true, 200, 20, {}},
        {"checksums and reserved bytes are not checked",
         hex("CB CB 12 34 06 2B 00 00 00 | 01 02 03 04 05 06 07 08 09 0A 0B") + abcBlock, true, true, CTL_S_CREATE, 43,
         {}},

        {"19 bytes", Bytes(abcMessage.begin(), abcMessage.begin() + 19), false, false, 0, 20,
         {"Wrong message received, size: 19"}},
        {"empty buffer", {}, false, false, 0, 20, {"Wrong message received, size: 0"}},
        {"block magic at the start", abcBlock, false, false, 0, 20, {"Wrong message received, data flag not matched"}},
        {"two messages back to back", abcMessage + rawMessage(CTL_NOOP), false, false, 0, 20,
         {"Wrong message received. Actual message size 43 != received size 63"}},
        {"total length shorter than the buffer", patch32(abcMessage, 5, 40), false, false, 0, 20,
         {"Wrong message received. Actual message size 40 != received size 43"}},
        {"huge total length", patch32(rawMessage(CTL_S_ROUTE), 5, 0xFFFFFFFF), false, false, 0, 20,
         {"Wrong message received. Actual message size 4294967295 != received size 20"}},

        {"block length 0", rawMessage(CTL_S_CREATE, patch32(bareBlockHeader, 5, 0)), false, true, CTL_S_CREATE, 20,
         {"Parse error."}},
        {"block length 19", rawMessage(CTL_S_CREATE, patch32(bareBlockHeader, 5, 19)), false, true, CTL_S_CREATE, 20,
         {"Parse error."}},
        {"block length beyond the end", rawMessage(CTL_S_CREATE, patch32(abcBlock, 5, 24)), false, true, CTL_S_CREATE,
         20, {"Parse error."}},
        {"huge block length", rawMessage(CTL_S_CREATE, patch32(abcBlock, 5, 0xFFFFFFFF)), false, true, CTL_S_CREATE,
         20, {"Parse error."}},
        {"fewer than 20 bytes after a block", rawMessage(CTL_S_CREATE, abcBlock + Bytes(19, 0)), false, true,
         CTL_S_CREATE, 43, {"Parse error."}},
        {"second block with the message magic",
         rawMessage(CTL_S_CREATE, abcBlock + rawHeader(0xCBCB, STREAM_TYPE, 24) + le32(1)), false, true, CTL_S_CREATE,
         43, {"Parse error."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        VCMessage message;
        // The message starts out valid, typed and with a block, so that a failed parse has
        // something to clear.
        message.setType(CTL_LOGFLUSH);
        message.setVersion("left over from before");
        EXPECT_EQ(message.parseFromArray(c.input.data(), static_cast<std::uint32_t>(c.input.size())), c.parsed);
        EXPECT_EQ(message.isValid(), c.valid);
        EXPECT_EQ(message.getType(), c.type);
        EXPECT_EQ(message.getSize(), c.keptSize);
        EXPECT_FALSE(message.hasVersion()) << "parsing replaces the previous content";
        // Compared before verifyData runs below, because that call logs header errors into the
        // same capture.
        EXPECT_THAT(framingLog(capture), ElementsAreArray(c.log));
        // verifyData agrees with valid and not with parsed: it accepts a message whose header is
        // good but whose blocks do not parse.
        EXPECT_EQ(VCMessage::verifyData(c.input.data(), static_cast<std::uint32_t>(c.input.size())), c.valid);
    }
}

TEST(VCMessage, VerifyDataRejectsANullBuffer) {
    LogCapture capture;
    // 20 bytes would be enough for a header, so the null pointer alone causes the refusal,
    // reported with the same text as a short buffer.
    EXPECT_FALSE(VCMessage::verifyData(nullptr, 20));
    EXPECT_THAT(framingLog(capture), ElementsAre("Wrong message received, size: 20"));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].function, "VirtualChannelAgent::VCMessage::verifyData");
}

// A missing block yields an empty text or 0 and one log line, whereas an integer block of the
// wrong size yields 0 silently. The value 0 alone therefore does not tell the two from a stored
// zero. getCredit differs: it returns false and logs nothing in either situation.
TEST(VCMessage, GettersReadTheFirstBlockOfTheirTypeAndLogWhenThereIsNone) {
    static const std::uint8_t sentinel = 0;
    // Every getter's result as text; getRouteData also tells whether it left its out pointer alone.
    const auto route = [](const VCMessage& m) {
        // Pointing at the sentinel first separates an out pointer left alone from one set to null.
        const std::uint8_t* data = &sentinel;
        const std::uint32_t length = m.getRouteData(&data);
        if (data == &sentinel) return std::to_string(length) + " untouched";
        return std::to_string(length) + " " + std::string(reinterpret_cast<const char*>(data), length);
    };
    const auto name = [](const VCMessage& m) { return m.getStreamName(); };
    const auto streamType = [](const VCMessage& m) { return std::to_string(m.getStreamType()); };
    const auto size = [](const VCMessage& m) { return std::to_string(m.getStreamSize()); };
    const auto streams = [](const VCMessage& m) { return m.getSupportedStreams(); };
    const auto version = [](const VCMessage& m) { return m.getVersion(); };
    const auto unsupported = [](const VCMessage& m) { return std::to_string(m.getUnsupportedMessageType()); };
    const auto credit = [](const VCMessage& m) {
        // Starting at 1 shows that getCredit writes 0 to both values when it finds no usable
        // block.
        std::uint32_t messages = 1;
        std::uint32_t bytes = 1;
        const bool found = m.getCredit(messages, bytes);
        return std::string(found ? "" : "none ") + std::to_string(messages) + " " + std::to_string(bytes);
    };
    const auto parsed = [](const Bytes& blocks) {
        // Captured by value, because the returned function runs after the argument is gone.
        return [blocks](VCMessage& m) {
            const Bytes bytes = rawMessage(CTL_S_CREATE, blocks);
            ASSERT_TRUE(m.parseFromArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        };
    };
    const auto none = [](VCMessage&) {};

    struct Case {
        const char* what;
        std::function<void(VCMessage&)> build;
        std::function<std::string(const VCMessage&)> get;
        std::string result;
        std::optional<std::string> log;
    };
    // A credit block must have exactly 28 bytes, the header and two 32-bit values, so 24 and 32
    // both count as none. Empty route data is still a block, so the getter finds it and stays
    // quiet; null data with length 5 adds no block, and the getter logs. The unsupported type
    // keeps its low 8 bits: 0x1FF becomes 0xFF = 255.
    const Case cases[] = {
        {"no stream name", none, name, "", "getStreamName failed"},
        {"no stream type", none, streamType, "0", "getStreamType failed"},
        {"no stream size", none, size, "0", "getStreamSize failed"},
        {"no route data", none, route, "0 untouched", "getRouteData failed"},
        {"no supported streams", none, streams, "", "getSupportedStreams failed"},
        {"no version", none, version, "", "getVersion failed"},
        {"no unsupported type", none, unsupported, "0", "getMessageType failed"},

        {"the first of two names",
         [](VCMessage& m) {
             // Setting a name twice appends a second block instead of replacing the first, and the
             // lookup starts at the front.
             m.setStreamName("first");
             m.setStreamName("second");
         },
         name, "first", {}},
        {"blocks of other types are skipped",
         [](VCMessage& m) {
             m.setVersion("1.0.0.326");
             m.setStreamSize(4096);
             m.setStreamName("Media");
         },
         name, "Media", {}},
        {"route data", [](VCMessage& m) { m.setRouteData("xy\0z", 4); }, route, std::string("4 xy\0z", 6), {}},
        {"empty route data", [](VCMessage& m) { m.setRouteData(nullptr, 0); }, route, "0 untouched", {}},
        {"empty version", [](VCMessage& m) { m.setVersion(""); }, version, "", {}},
        {"integer block of 25 bytes", parsed(rawBlock(STREAM_TYPE, hex("01 00 00 00 00"))), streamType, "0", {}},
        {"integer block of 23 bytes", parsed(rawBlock(STREAM_SIZE, hex("01 00 00"))), size, "0", {}},
        {"unsupported type is cut to 8 bits", parsed(rawBlock(UNSUPPORTED_MESSAGE_TYPE, le32(0x1FF))), unsupported,
         "255", {}},
        {"setter widens the code", [](VCMessage& m) { m.setUnsupportedMessageType(200); }, unsupported, "200", {}},
        {"no credit", none, credit, "none 0 0", {}},
        {"credit", [](VCMessage& m) { m.setCredit(256, 4u << 20); }, credit, "256 4194304", {}},
        {"credit block of 24 bytes", parsed(rawBlock(CREDIT, le32(7))), credit, "none 0 0", {}},
        {"credit block of 32 bytes", parsed(rawBlock(CREDIT, le32(7) + le32(8) + le32(9))), credit, "none 0 0", {}},
        {"null route data with a length is dropped", [](VCMessage& m) { m.setRouteData(nullptr, 5); }, route,
         "0 untouched", "getRouteData failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VCMessage message;
        message.setType(CTL_S_CREATE);
        c.build(message);
        // Starts after the build step, so that lines logged by a setter do not count against the
        // getter.
        LogCapture capture;
        EXPECT_EQ(c.get(message), c.result);
        if (c.log) {
            EXPECT_THAT(framingLog(capture), ElementsAre(*c.log));
        } else {
            EXPECT_THAT(framingLog(capture), IsEmpty());
        }
    }
}

TEST(VCMessage, RoundTripsEveryBlockTypeAndCopiesShareBlocks) {
    const Bytes payload = hex("00 01 FF 00 7F 80");
    VCMessage sent;
    sent.setType(CTL_S_ROUTE);
    sent.setStreamName("Media0123456789");
    sent.setStreamType(1);
    sent.setStreamSize(65536);
    sent.setRouteData(payload.data(), static_cast<std::uint32_t>(payload.size()));
    sent.setSupportedStreams("Basic-Media-");
    sent.setVersion("1.0.0.326");
    sent.setUnsupportedMessageType(12);
    const Bytes wire = serialize(sent);
    // The message header, then 20 bytes plus the payload for each block in setter order: 15
    // letters make 35, an integer 24, the six route bytes 26.
    ASSERT_EQ(wire.size(), 20u + 35 + 24 + 24 + 26 + 32 + 29 + 24);

    // On the heap, so that the original can be destroyed below while its copy lives on.
    auto received = std::make_unique<VCMessage>();
    ASSERT_TRUE(received->parseFromArray(wire.data(), static_cast<std::uint32_t>(wire.size())));
    EXPECT_EQ(toHex(serialize(*received)), toHex(wire));

    const VCMessage copy = *received;
    for (const VCMessage* message : {static_cast<const VCMessage*>(received.get()), &copy}) {
        EXPECT_TRUE(message->isValid());
        EXPECT_EQ(message->getType(), CTL_S_ROUTE);
        EXPECT_TRUE(message->hasStreamName() && message->hasStreamType() && message->hasStreamSize() &&
                    message->hasSupportedStreams() && message->hasVersion() && message->hasUnsupportedMessageType());
        EXPECT_EQ(message->getStreamName(), "Media0123456789");
        EXPECT_EQ(message->getStreamType(), 1u);
        EXPECT_EQ(message->getStreamSize(), 65536u);
        EXPECT_EQ(message->getSupportedStreams(), "Basic-Media-");
        EXPECT_EQ(message->getVersion(), "1.0.0.326");
        EXPECT_EQ(message->getUnsupportedMessageType(), 12);
    }

    // The route data is a view into the shared block: the same address from
    // the original and from its copy, outside the received buffer, and still
    // readable once the original is gone.
    const std::uint8_t* fromOriginal = nullptr;
    const std::uint8_t* fromCopy = nullptr;
    ASSERT_EQ(received->getRouteData(&fromOriginal), payload.size());
    ASSERT_EQ(copy.getRouteData(&fromCopy), payload.size());
    EXPECT_EQ(fromOriginal, fromCopy);
    // Parsing copies what it keeps, so the received buffer need not outlive the message.
    EXPECT_TRUE(fromCopy < wire.data() || fromCopy >= wire.data() + wire.size());
    // From here on the copy alone keeps the block alive, and fromCopy depends on it.
    received.reset();
    EXPECT_EQ(toHex(fromCopy, payload.size()), toHex(payload));

    // A copy that grows does not change the message it was copied from.
    VCMessage grown = copy;
    grown.setStreamName("other");
    // The added name is a new block of 20 + 5 bytes. Blocks are shared between copies, but the
    // list of them is not, so the message copied from keeps its size and bytes.
    EXPECT_EQ(grown.getSize(), copy.getSize() + 25);
    EXPECT_EQ(toHex(serialize(copy)), toHex(wire));

    VCMessage empty;
    for (bool has : {empty.hasStreamName(), empty.hasStreamType(), empty.hasStreamSize(), empty.hasSupportedStreams(),
                     empty.hasVersion(), empty.hasUnsupportedMessageType()}) {
        EXPECT_FALSE(has);
    }
}

// Empty pieces are dropped, and a last name without a hyphen still counts. "Basic--Media-" splits
// into Basic, nothing, Media and nothing, which leaves two names; a repeated name collapses in the
// set.
TEST(VCMessage, SupportedStreamsTextSplitsIntoASortedSetOfNames) {
    struct Case {
        const char* text;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"Basic-Media-", {"Basic", "Media"}},
        {"Basic--Media-", {"Basic", "Media"}},
        {"Basic-Media", {"Basic", "Media"}},
        {"Media-Basic-Media-", {"Basic", "Media"}},
        {"-", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(VCMessage::splitStreamNames(c.text), c.names) << c.text;

    // Joining puts a hyphen after each name, the last included, and sorts the names, so the order
    // in which they are listed does not change the text.
    EXPECT_EQ(VCMessage::joinStreamNames({"StringCipher", "Basic", "Media"}), "Basic-Media-StringCipher-");
    EXPECT_EQ(VCMessage::joinStreamNames({}), "");
}

}  // namespace
