// The RdpBridge frame codec without sockets: frames read from any cut of the
// stream, every builder against the documented bytes, and tables of hostile
// input (frames, HELLOs, DATA sequences, credit) each named by the fault it
// catches.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channels/RdpBridge/Credit.h"
#include "channels/RdpBridge/MessageAssembler.h"
#include "channels/RdpBridge/RdpFrames.h"

using namespace VeltroVirtualChannel::rdpbridge;

namespace {

// Turns hex text into bytes, two digits at a time. The inner loop skips spaces before a pair, so a
// row can be grouped by field: "05 6162" gives 05 61 62. Write whole pairs with spaces only
// between them: an odd last digit is dropped without an error, and stoul throws on text that is
// not hex.
Bytes hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        while (i < text.size() && text[i] == ' ') ++i;
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The bytes depend on their position, so lost, repeated or swapped data shows in a comparison. i *
// 7 alone repeats after 256 bytes; i >> 9 adds one for each 512-byte block, so byte 512 is seed +
// 1 where byte 0 is seed. The sum wraps to eight bits.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A frame written by hand: length, type, body.
Bytes rawFrame(std::uint32_t length, std::uint8_t type, const Bytes& body = {}) {
    // The length goes out as given, low byte first, and is not checked against the body, so a test
    // can announce more than follows. With FRAME_MAX at 65600, rawFrame(FRAME_MAX + 1, 2) is 41 00
    // 01 00 02 and nothing else.
    Bytes out{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), type};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A HELLO that parseHello accepts for "Parlox". Version and flags keep the defaults of Hello,
// which the builder test pins as 0100 and 0000. Tests change single fields of this one, so it has
// to stay valid or their expected faults no longer say anything.
Hello goodHello() {
    Hello hello;
    hello.window = 1u << 20;
    hello.clientName = "Parlox";
    hello.agentVersion = "1.0.0.326";
    return hello;
}

// The body of a built frame (after length and type).
Bytes bodyOf(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end()); }

}  // namespace

// --- Builders: the documented bytes ------------------------------------------

TEST(RdpFramesTest, BuildersWriteTheDocumentedBytes) {
    struct Case {
        const char* name;
        Bytes built;
        std::string expected;
    };
    const std::uint8_t piece[] = {0xaa, 0xbb};
    // The length counts the type and the body but not its own four bytes. A whole DATA of two
    // bytes is 1 type + 1 flags + 4 total + 2 = 8. Flag bit 1 is FIRST and bit 2 is LAST, and the
    // total is written only with FIRST, which is why the middle piece has length 4. Numbers go low
    // byte first.
    const std::vector<Case> cases{
        {"HELLO", buildHello(goodHello()),
         "1e000000 01 56524431 0100 0000 00001000 06 5061726c6f78 09 312e302e302e333236"},
        {"DATA, whole", buildData(true, true, 2, piece, 2), "08000000 02 03 02000000 aabb"},
        {"DATA, middle", buildData(false, false, 0, piece, 2), "04000000 02 00 aabb"},
        {"DATA, last", buildData(false, true, 0, piece, 1), "03000000 02 02 aa"},
        {"DATA, empty message", buildData(true, true, 0, nullptr, 0), "06000000 02 03 00000000"},
        {"CREDIT", buildCredit(0x10000), "05000000 03 00000100"},
        {"PING", buildPing(0x0102030405060708), "09000000 04 0807060504030201"},
        {"PONG", buildPong(1), "09000000 05 0100000000000000"},
        {"REFUSED", buildRefused("no"), "04000000 06 02 6e6f"},
        {"REFUSED, made printable", buildRefused(std::string("a\nb", 3)), "05000000 06 03 613f62"},
        {"REFUSED, empty", buildRefused(""), "09000000 06 07 72656675736564"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, hex(c.expected)) << c.name;
    // A text that is too long is cut, not refused: the body is the one length byte and
    // REFUSED_TEXT_MAX characters, whatever was left of the 500.
    EXPECT_EQ(bodyOf(buildRefused(std::string(500, 'x'))).size(), 1 + REFUSED_TEXT_MAX);
}

// --- RdpFrameReader ------------------------------------------------------------

TEST(RdpFrameReaderTest, ReadsEveryFrameWhateverTheCut) {
    const Bytes big = pattern(PIECE_MAX, 3);
    // Includes a message one byte longer than a piece, so a DATA frame with the largest piece is
    // followed by one carrying a single byte. The small cuts then split length fields, headers and
    // bodies at many different places.
    const std::vector<Bytes> sent{buildHello(goodHello()), buildData(true, false, PIECE_MAX + 1, big.data(), big.size()),
                                  buildData(false, true, 0, big.data(), 1), buildCredit(7), buildPing(9), buildPong(9),
                                  buildRefused("gone")};
    const Bytes stream = concat(sent);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, std::size_t{4096},
                                  stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(cut));
        RdpFrameReader reader;
        std::vector<Frame> frames;
        // The same reader and the same vector serve every cut, so the reader has to keep a partial
        // frame between calls and append finished ones. The min shortens the last cut to what is
        // left of the stream.
        for (std::size_t at = 0; at < stream.size(); at += cut)
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(cut, stream.size() - at), frames));
        ASSERT_EQ(frames.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // length() leaves out the length field itself, so adding LENGTH_SIZE gives the size of
            // the built frame. A PING has length 9 and takes 13 bytes.
            EXPECT_EQ(frames[i].length() + LENGTH_SIZE, sent[i].size());
            EXPECT_EQ(static_cast<std::uint8_t>(frames[i].type()), sent[i][4]);
            // The bodies are compared after the last feed, so a frame whose body changed while the
            // reader took in later bytes would fail here.
            EXPECT_EQ(Bytes(frames[i].body(), frames[i].body() + frames[i].bodySize()), bodyOf(sent[i]));
        }
    }
}

TEST(RdpFrameReaderTest, RefusesABrokenHeaderBeforeTakingMemory) {
    struct Case {
        const char* fault;
        Bytes bytes;
        std::string reason;
    };
    // Each row breaks one header field and keeps the other valid. The first two type rows announce
    // FRAME_MAX but bring only 100 body bytes, so a reader that waited for the whole frame before
    // looking at the type would not report them.
    const std::vector<Case> cases{
        {"length zero", rawFrame(0, 2), "frame length 0"},
        {"length one above FRAME_MAX", rawFrame(FRAME_MAX + 1, 2), "frame length 65601 above 65600"},
        {"length of four gigabytes", rawFrame(0xffffffff, 2), "frame length 4294967295"},
        {"type zero", rawFrame(FRAME_MAX, 0, Bytes(100, 0)), "unknown frame type 0"},
        {"type after the last", rawFrame(FRAME_MAX, 7, Bytes(100, 0)), "unknown frame type 7"},
        {"type 255", rawFrame(1, 255), "unknown frame type 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A good frame first: it is handed out; nothing after the bad header is.
        const Bytes stream = concat({buildPing(1), c.bytes, buildPing(2)});
        RdpFrameReader reader;
        std::vector<Frame> frames;
        // feed returns false although it has added a frame: the frames completed before the fault
        // still count, so a caller has to look at both the result and the vector.
        EXPECT_FALSE(reader.feed(stream.data(), stream.size(), frames));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type(), FrameType::Ping);
        EXPECT_TRUE(reader.failed());
        EXPECT_NE(reader.fault().find(c.reason), std::string::npos) << reader.fault();
        // The bytes of the bad frame and the PING after it are dropped, not kept for a later call.
        EXPECT_EQ(reader.heldBytes(), 0u);
        // The fault is final. Once the framing is lost there is no way to tell where the next
        // frame starts, so even a correct PING, 4 + 1 + 8 = 13 bytes, is refused and adds nothing
        // to frames.
        EXPECT_FALSE(reader.feed(buildPing(3).data(), 13, frames));
        EXPECT_EQ(frames.size(), 1u);
    }
}

TEST(RdpFrameReaderTest, AnnouncedLengthAlonePinsNoMemory) {
    // The largest length with its type: the reader holds what arrived, not FRAME_MAX.
    const Bytes header = rawFrame(FRAME_MAX, 2, Bytes(10, 0));
    RdpFrameReader reader;
    std::vector<Frame> frames;
    // An incomplete frame is no fault. The type and 10 body bytes are 11 of the 65600 announced,
    // so feed succeeds and hands out nothing yet.
    ASSERT_TRUE(reader.feed(header.data(), header.size(), frames));
    EXPECT_LE(reader.heldBytes(), FRAME_MAX);
    EXPECT_TRUE(frames.empty());
}

// --- HELLO ---------------------------------------------------------------------

TEST(RdpHelloTest, ParsesWhatItBuilds) {
    // The agent version may be empty, unlike the client name, and may be exactly AGENT_VERSION_MAX
    // long. '~' is the last printable ASCII character, so the third text sits at the edge of both
    // length and character range.
    for (const std::string& version : std::vector<std::string>{"", "1.0.0.326", std::string(AGENT_VERSION_MAX, '~')}) {
        Hello hello = goodHello();
        hello.agentVersion = version;
        hello.flags = HELLO_FLAG_SEALED;
        // The upper bound is inclusive: WINDOW_MAX itself parses, and the hostile rows below
        // refuse WINDOW_MAX + 1.
        hello.window = WINDOW_MAX;
        const Bytes body = bodyOf(buildHello(hello));
        const HelloParse parsed = parseHello(body.data(), body.size(), "Parlox");
        // Has to stop the test on a fault, since parsed.hello is empty then and the lines below
        // dereference it.
        ASSERT_EQ(parsed.fault, HelloFault::None) << helloFaultText(parsed.fault);
        EXPECT_EQ(parsed.hello->clientName, "Parlox");
        EXPECT_EQ(parsed.hello->agentVersion, version);
        EXPECT_EQ(parsed.hello->window, WINDOW_MAX);
        EXPECT_EQ(parsed.hello->flags, HELLO_FLAG_SEALED);
    }
}

TEST(RdpHelloTest, RefusesHostileHellos) {
    struct Case {
        const char* fault;
        Bytes body;
        HelloFault expected;
    };
    // Builds a good HELLO with one change, so a row's fault can come only from that change. This
    // relies on buildHello writing bad fields as they are, for example a name of 33 characters; a
    // builder that corrected or refused them would leave parseHello untested.
    auto with = [](auto change) {
        Hello hello = goodHello();
        change(hello);
        return bodyOf(buildHello(hello));
    };
    // These bodies are altered after building, because no field of Hello can express a missing
    // byte, an extra byte or another magic.
    Bytes trailing = with([](Hello&) {});
    trailing.push_back(0);
    Bytes cut = with([](Hello&) {});
    cut.pop_back();
    Bytes badMagic = with([](Hello&) {});
    badMagic[3] = '2';
    // A name length that runs past the end of the body.
    Bytes longName = hex("56524431 0100 0000 00001000 ff 41");
    // A name has to be well formed before it is compared with the expected one: the last row's
    // name is valid but not "Parlox", so it gives OtherClient and not BadClientName. The NUL row
    // passes the size 5 explicitly, as a plain literal would end at the NUL.
    const std::vector<Case> cases{
        {"empty body", {}, HelloFault::Malformed},
        {"magic only", hex("56524431"), HelloFault::Malformed},
        {"cut short in the agent version", cut, HelloFault::Malformed},
        {"byte after the last field", trailing, HelloFault::Malformed},
        {"name length beyond the body", longName, HelloFault::Malformed},
        {"another magic", badMagic, HelloFault::BadMagic},
        {"version 2", with([](Hello& h) { h.version = 2; }), HelloFault::OtherVersion},
        {"version 0", with([](Hello& h) { h.version = 0; }), HelloFault::OtherVersion},
        {"window one below 64 KiB", with([](Hello& h) { h.window = WINDOW_MIN - 1; }), HelloFault::WindowOutOfBounds},
        {"window one above 64 MiB", with([](Hello& h) { h.window = WINDOW_MAX + 1; }), HelloFault::WindowOutOfBounds},
        {"window zero", with([](Hello& h) { h.window = 0; }), HelloFault::WindowOutOfBounds},
        {"empty client name", with([](Hello& h) { h.clientName = ""; }), HelloFault::BadClientName},
        {"client name of 33", with([](Hello& h) { h.clientName = std::string(33, 'a'); }), HelloFault::BadClientName},
        {"client name with a slash", with([](Hello& h) { h.clientName = "../x"; }), HelloFault::BadClientName},
        {"client name with a space", with([](Hello& h) { h.clientName = "Par lox"; }), HelloFault::BadClientName},
        {"client name with a NUL", with([](Hello& h) { h.clientName = std::string("Par\0x", 5); }),
         HelloFault::BadClientName},
        {"agent version of 33", with([](Hello& h) { h.agentVersion = std::string(33, '1'); }),
         HelloFault::BadAgentVersion},
        {"agent version with a newline", with([](Hello& h) { h.agentVersion = "1.0\n"; }), HelloFault::BadAgentVersion},
        {"agent version with a high byte", with([](Hello& h) { h.agentVersion = "1.0\xff"; }),
         HelloFault::BadAgentVersion},
        {"another client type", with([](Hello& h) { h.clientName = "Roomaly"; }), HelloFault::OtherClient},
    };
    for (const auto& c : cases) {
        const HelloParse parsed = parseHello(c.body.data(), c.body.size(), "Parlox");
        EXPECT_EQ(parsed.fault, c.expected) << c.fault << ": " << helloFaultText(parsed.fault);
        // A fault leaves no partly filled Hello behind, so a caller cannot go on with fields from
        // a refused one.
        EXPECT_FALSE(parsed.hello.has_value()) << c.fault;
    }
    // The names a client type may have: letters, digits, _ . - and up to 32 of them.
    EXPECT_TRUE(validClientName("Az09_.-"));
    EXPECT_TRUE(validClientName(std::string(CLIENT_NAME_MAX, 'x')));
}

TEST(RdpFramesTest, SmallBodiesParseOnlyAtTheirSize) {
    const Bytes credit = bodyOf(buildCredit(12345));
    EXPECT_EQ(parseCredit(credit.data(), credit.size()), 12345u);
    const Bytes ping = bodyOf(buildPing(0xfedcba9876543210));
    EXPECT_EQ(parseToken(ping.data(), ping.size()), 0xfedcba9876543210u);
    const Bytes refused = bodyOf(buildRefused("no peer agent"));
    EXPECT_EQ(parseRefused(refused.data(), refused.size()), "no peer agent");

    struct Case {
        const char* fault;
        Bytes body;
    };
    // The first byte announces the text length and has to match the rest exactly: 05 with two
    // letters is short, 01 with two bytes is long. c9 is 201 and 201 letters follow, so there only
    // the size is wrong. An empty text is refused too; buildRefused("") sends the word "refused"
    // in its place.
    const std::vector<Case> badRefused{
        {"empty text", hex("00")},
        {"text of 201", concat({hex("c9"), Bytes(201, 'a')})},
        {"text cut short", hex("05 6162")},
        {"byte after the text", hex("01 61 00")},
        {"a control character", hex("02 61 07")},
        {"no body", {}},
    };
    for (const auto& c : badRefused) EXPECT_FALSE(parseRefused(c.body.data(), c.body.size())) << c.fault;
    // The data is valid and only the size passed is too small: 3 of the 4 bytes of a credit here,
    // 7 of the 8 bytes of a token below.
    EXPECT_FALSE(parseCredit(credit.data(), 3)) << "CREDIT cut short";
    EXPECT_FALSE(parseToken(ping.data(), 7)) << "PING cut short";
    const Bytes nine = concat({ping, hex("00")});
    EXPECT_FALSE(parseToken(nine.data(), nine.size())) << "PING with a byte after";
}

// --- Messages: splitting and assembly -------------------------------------------

TEST(RdpMessageTest, EverySizeSurvivesSplittingAndAssembly) {
    // The sizes sit around the piece boundary: nothing, small, exactly one piece, one byte more,
    // and three pieces with a rest of 17 bytes, which takes four frames.
    for (const std::uint32_t size : {0u, 1u, 64u, std::uint32_t(PIECE_MAX), std::uint32_t(PIECE_MAX + 1),
                                     std::uint32_t(3 * PIECE_MAX + 17)}) {
        SCOPED_TRACE("message of " + std::to_string(size));
        const Bytes message = pattern(size, static_cast<std::uint8_t>(size));
        MessageSplitter splitter(message.data(), size, pieceLimit(WINDOW_MAX));
        MessageAssembler assembler;
        std::uint64_t spent = 0, cost = 0;
        Bytes out;
        std::size_t frames = 0;
        MessageAssembler::Step step = MessageAssembler::Step::More;
        while (!splitter.done()) {
            // Has to be read before next(), which moves the splitter on to the following piece.
            const std::uint32_t expectedCost = splitter.nextCost();
            const Bytes frame = splitter.next();
            ++frames;
            // The cost of a frame is everything after its length field: type, flags, the total if
            // present, and the data. An empty message therefore costs 6, not 0.
            ASSERT_EQ(frame.size(), LENGTH_SIZE + expectedCost);
            ASSERT_LE(expectedCost, FRAME_MAX);
            spent += expectedCost;
            ASSERT_EQ(step, MessageAssembler::Step::More) << "complete before the last piece";
            // Skips the 4 length bytes and the type, since the assembler takes DATA bodies only.
            step = assembler.take(frame.data() + 5, frame.size() - 5, out, cost);
        }
        EXPECT_EQ(step, MessageAssembler::Step::Complete);
        // Rounds up to whole pieces: PIECE_MAX + 1 bytes give 2 frames. The formula would give 0
        // for an empty message, which still needs one frame with FIRST and LAST set.
        EXPECT_EQ(frames, size == 0 ? 1u : (size + PIECE_MAX - 1) / PIECE_MAX);
        EXPECT_EQ(out, message);
        // The cost the assembler reports, the sum over the frames and messageCost have to agree.
        // If the two ends counted differently, their view of the window would drift apart until
        // the sender stalled or was refused.
        EXPECT_EQ(cost, spent);
        EXPECT_EQ(messageCost(size), spent);
        EXPECT_FALSE(assembler.open());
    }
}

TEST(RdpMessageTest, HostileDataSequencesBreakTheMessage) {
    using Fault = MessageAssembler::Fault;
    const Bytes piece = pattern(100, 1);
    const Bytes full = pattern(PIECE_MAX + 1, 2);
    auto data = [](bool first, bool last, std::uint32_t total, const Bytes& bytes) {
        return bodyOf(buildData(first, last, total, bytes.data(), bytes.size()));
    };
    struct Case {
        const char* fault;
        std::vector<Bytes> bodies;  // DATA bodies in order; the last one breaks the assembler
        Fault expected;
    };
    // The pieces hold 100 bytes, so the totals decide the fault: 100 + 100 goes beyond 150, and
    // falls short of 300 when LAST arrives. 07 sets a bit besides FIRST and LAST, and 01 0100 has
    // two of the total's four bytes. The oversized piece announces MESSAGE_MAX, so its total is
    // not the fault.
    const std::vector<Case> cases{
        {"empty DATA body", {{}}, Fault::Malformed},
        {"FIRST without its total", {hex("01 0100")}, Fault::Malformed},
        {"unknown flag bit", {hex("07 00000000")}, Fault::UnknownFlags},
        {"middle piece with no message open", {data(false, false, 0, piece)}, Fault::PieceWithoutMessage},
        {"LAST with no message open", {data(false, true, 0, piece)}, Fault::PieceWithoutMessage},
        {"LAST after a whole message", {data(true, true, 100, piece), data(false, true, 0, piece)},
         Fault::PieceWithoutMessage},
        {"FIRST while a message is open", {data(true, false, 300, piece), data(true, false, 300, piece)},
         Fault::FirstWhileOpen},
        {"pieces beyond the total", {data(true, false, 150, piece), data(false, false, 0, piece)}, Fault::BeyondTotal},
        {"whole frame larger than its total", {data(true, true, 99, piece)}, Fault::BeyondTotal},
        {"LAST short of the total", {data(true, false, 300, piece), data(false, true, 0, piece)}, Fault::LastShort},
        {"whole frame short of its total", {data(true, true, 101, piece)}, Fault::LastShort},
        {"total above the largest message", {data(true, false, MESSAGE_MAX + 1, piece)}, Fault::TotalTooLarge},
        {"piece above 64 KiB", {data(true, false, MESSAGE_MAX, full)}, Fault::PieceTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        MessageAssembler assembler;
        Bytes out;
        std::uint64_t cost = 0;
        std::size_t delivered = 0;
        MessageAssembler::Step step = MessageAssembler::Step::More;
        for (const auto& body : c.bodies) {
            step = assembler.take(body.data(), body.size(), out, cost);
            if (step == MessageAssembler::Step::Complete) ++delivered;
        }
        EXPECT_EQ(step, MessageAssembler::Step::Broken);
        EXPECT_EQ(assembler.fault(), c.expected) << MessageAssembler::faultText(assembler.fault());
        // Only whole messages before the broken one were handed out.
        EXPECT_EQ(delivered, std::string(c.fault) == "LAST after a whole message" ? 1u : 0u);
        // Breaking also drops the pieces collected so far, such as the first 100 bytes of the
        // 300-byte message.
        EXPECT_EQ(assembler.heldBytes(), 0u);
        const Bytes good = data(true, true, 100, piece);
        // A broken assembler stays broken: this message is valid by itself and would complete in a
        // new one.
        EXPECT_EQ(assembler.take(good.data(), good.size(), out, cost), MessageAssembler::Step::Broken);
    }
}

TEST(RdpMessageTest, AnnouncedTotalAlonePinsNoMemory) {
    MessageAssembler assembler;
    Bytes out;
    std::uint64_t cost = 0;
    // A FIRST piece may carry no data. It opens the message with the largest total allowed, and
    // the check on heldBytes shows that no buffer is reserved for that total.
    const Bytes first = bodyOf(buildData(true, false, MESSAGE_MAX, nullptr, 0));
    ASSERT_EQ(assembler.take(first.data(), first.size(), out, cost), MessageAssembler::Step::More);
    EXPECT_EQ(assembler.heldBytes(), 0u);
    const Bytes piece = pattern(1000, 5);
    const Bytes middle = bodyOf(buildData(false, false, 0, piece.data(), piece.size()));
    ASSERT_EQ(assembler.take(middle.data(), middle.size(), out, cost), MessageAssembler::Step::More);
    // The bound is looser than the 1000 bytes received, which lets the buffer grow ahead of its
    // content, but it does not depend on the announced total.
    EXPECT_LT(assembler.heldBytes(), 2 * PIECE_MAX);
}

// --- Credit ------------------------------------------------------------------

TEST(RdpCreditTest, SenderSpendsTheWindowAndNoMore) {
    SendCredit credit;
    credit.reset(WINDOW_MIN);
    // The smallest window still takes a message's first frame, cut to fit.
    EXPECT_GT(messageCost(PIECE_MAX), WINDOW_MIN);
    const Bytes message = pattern(PIECE_MAX, 1);
    // pieceLimit leaves room for the header of a first frame: with a window of 65536 the piece is
    // 65530 bytes, and type, flags and total add 6. Uncut, the frame would cost more than the
    // whole window and could never be sent.
    MessageSplitter splitter(message.data(), PIECE_MAX, pieceLimit(WINDOW_MIN));
    const std::uint32_t frame = splitter.nextCost();
    EXPECT_EQ(frame, WINDOW_MIN);
    EXPECT_EQ(pieceLimit(WINDOW_MAX), PIECE_MAX);
    EXPECT_TRUE(credit.covers(frame));
    credit.spend(frame);
    EXPECT_FALSE(credit.covers(frame)) << "a second piece beyond a 64 KiB window";
    EXPECT_TRUE(credit.giveBack(frame));
    EXPECT_TRUE(credit.covers(frame));
    // Credit can only restore what was spent. With nothing outstanding even one byte is refused,
    // so the other side cannot raise the window it announced.
    EXPECT_FALSE(credit.giveBack(1)) << "room beyond the window given back";
    credit.reset(WINDOW_MAX);
    EXPECT_EQ(credit.available(), WINDOW_MAX) << "a new HELLO starts anew";
}

TEST(RdpCreditTest, ReceiverRefusesMoreThanTheWindowAndGivesBackInQuarters) {
    ReceiveCredit credit;
    credit.reset(WINDOW_MIN);
    const std::uint32_t quarter = WINDOW_MIN / 4;
    // The steps have to run in this order: received counts bytes against the window, handedOn
    // marks them as passed along, and due returns what may be given back. A quarter of 65536 is
    // 16384, so these 16383 bytes wait until due is called with true.
    EXPECT_TRUE(credit.received(quarter - 1));
    credit.handedOn(quarter - 1);
    EXPECT_EQ(credit.due(false), 0u) << "less than a quarter waits";
    EXPECT_EQ(credit.due(true), quarter - 1) << "a quiet link gets all it is owed";
    // due also books what it returns as given back, so asking twice does not grant the same room
    // twice.
    EXPECT_EQ(credit.due(true), 0u);

    // A full window fits again because the 16383 bytes from before were given back. Had they only
    // been handed on, this would be refused.
    EXPECT_TRUE(credit.received(WINDOW_MIN));
    EXPECT_FALSE(credit.received(1)) << "one byte of DATA beyond the window";
    credit.reset(WINDOW_MIN);
    EXPECT_TRUE(credit.received(WINDOW_MIN));
    credit.handedOn(quarter);
    // The threshold is inclusive: exactly a quarter is due without asking for the rest.
    EXPECT_EQ(credit.due(false), quarter);
    EXPECT_TRUE(credit.received(quarter)) << "room given back is room again";
    // The window is full again: 65536 received, 16384 given back and 16384 received once more.
    EXPECT_FALSE(credit.received(1));
}

TEST(RdpCreditTest, MessageLargerThanTheWindowGetsThrough) {
    // A sender and a receiver with the smallest window, credit moving between
    // them as the two channel objects move it; a receiver that gave room back
    // only for whole messages would never see this one complete.
    const Bytes message = pattern(16 * WINDOW_MIN + 5, 9);
    SendCredit sender;
    ReceiveCredit receiver;
    sender.reset(WINDOW_MIN);
    receiver.reset(WINDOW_MIN);
    MessageSplitter splitter(message.data(), static_cast<std::uint32_t>(message.size()), pieceLimit(WINDOW_MIN));
    MessageAssembler assembler;
    Bytes out;
    std::uint64_t cost = 0;
    std::size_t stalls = 0;
    while (!splitter.done()) {
        const std::uint32_t frameCost = splitter.nextCost();
        if (!sender.covers(frameCost)) {
            // With true, the receiver returns all it owes, even less than a quarter. Each frame
            // has been handed on by now, so the sender gets back what it has spent.
            const std::uint32_t room = receiver.due(true);
            // Has to end the test: with no room returned, the loop would try the same frame for
            // ever.
            ASSERT_GT(room, 0u) << "the sender waits for room that never comes";
            ASSERT_TRUE(sender.giveBack(room));
            ++stalls;
            // Tries the same frame again. nextCost does not move the splitter, so nothing is lost
            // by waiting.
            continue;
        }
        // Both sides book the same frameCost, spent before the frame is handed over, so the
        // receiver's count cannot run ahead of what the sender was allowed.
        sender.spend(frameCost);
        ASSERT_TRUE(receiver.received(frameCost));
        const Bytes frame = splitter.next();
        const auto step = assembler.take(frame.data() + 5, frame.size() - 5, out, cost);
        ASSERT_NE(step, MessageAssembler::Step::Broken);
        receiver.handedOn(frameCost);  // into the assembly buffer, or the whole message to the agent
    }
    EXPECT_EQ(out, message);
    // Shows that the window really ran out again and again, and that the message did not just pass
    // in one go.
    EXPECT_GT(stalls, 10u);
}
