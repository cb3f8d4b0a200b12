// The framework stand-in: INFO message layout, text helpers, client info and
// the process monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "tests/support/TestSupport.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/ProcessMonitor.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/NamedObjects.h"

using namespace ZEDUzirevizuVovuvi;
using namespace veltro::test;

TEST(MessageLayout, AnyFieldContentSurvivesTheRoundTrip) {
    // Commas and colons in a field are harmless because the length, not a separator, says where a
    // field ends. The NUL case passes its size of 10, since a plain literal would end at the NUL.
    // The last message is one empty field, which must not turn into no field.
    const std::vector<std::vector<std::string>> messages = {
        {"RequestVCProcessId"},
        {"CreateStream", "Media 1", "65536"},
        {"SetLogPath", "/tmp/dir with, commas: and colons"},
        {"StreamUp", "name\xC3\xA9 READ", std::string("nul\0inside", 10), ""},
        {""},
    };
    for (const auto& fields : messages) {
        // A new builder for each message, because append() adds to what the builder already holds.
        MessageBuilder builder;
        for (const auto& field : fields) builder.append(field);
        EXPECT_EQ(MessageParser::parseMsg(builder.msg()), fields) << builder.msg();
    }
    // Pins the exact bytes. The round trip alone would still pass if builder and parser changed
    // their layout together.
    EXPECT_EQ(MessageBuilder().append("CreateStream").append("Media 1").append("65536").msg(),
              "12:CreateStream,7:Media 1,5:65536,");
}

TEST(MessageLayout, MalformedTextGivesNoFields) {
    // One bad spot refuses the whole text: "3:abc,:," starts with a good field and still gives
    // none. In "13:CreateStream," the 13 bytes take in the final comma, so none is left to close
    // the field.
    const char* broken[] = {
        "",                    // no field at all
        "CreateStream",        // no length
        ":,",                  // a field without length digits
        "3:abc,:,",            // the same after a good field
        "12:CreateStream",     // no closing ','
        "13:CreateStream,",    // length beyond the end
        "5:abc,de,",           // ',' not where the length says
        "05:abcde,",           // leading zero
        "-1:a,",               // sign
        "99999999999:a,",      // absurd length
        "3:abc,x",             // bytes after the last field
        "4294967296:a,",       // length above 32 bits
    };
    for (const char* text : broken) EXPECT_TRUE(MessageParser::parseMsg(text).empty()) << text;
}

// The same vector is passed each time without being cleared, so the sizes also show that split()
// replaces its content. A separator at the end adds an empty last field ("a|b|" gives a, b and an
// empty one), and an empty text is one empty field, not none.
TEST(StringHelpers, SplitKeepsEmptyFields) {
    std::vector<std::wstring> fields;
    split(L"/logs|Parlox|CITRIX", fields, L"|");
    EXPECT_EQ(fields, (std::vector<std::wstring>{L"/logs", L"Parlox", L"CITRIX"}));
    split(L"a||b", fields, L"|");
    EXPECT_EQ(fields.size(), 3u);
    split(L"a|b|", fields, L"|");
    EXPECT_EQ(fields.size(), 3u);
    split(L"", fields, L"|");
    EXPECT_EQ(fields.size(), 1u);
}

TEST(StringHelpers, UnsignedNumbers) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0", true, 0}, {"10240", true, 10240}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
        {"", false, 0}, {"-1", false, 0},        {"12a", false, 0},                {" 1", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 7;
        EXPECT_EQ(toUnsignedInt(c.text, value), c.ok) << c.text;
        // The form with one argument gives 0 for refused text, the same as for "0". A caller that
        // has to tell them apart needs the form that returns a bool.
        EXPECT_EQ(toUnsignedInt(c.text), c.value) << c.text;
        // For refused cases this converts the expected 0, so it holds for the whole table.
        EXPECT_EQ(toUnsignedInt(toString(static_cast<uint64_t>(c.value))), c.value);
    }
    EXPECT_TRUE(endsWith(std::string("/logs/"), std::string("/")));
    // The text is shorter than the ending here, which must give false and not a comparison before
    // its start.
    EXPECT_FALSE(endsWith(std::string(""), std::string("/")));
    EXPECT_EQ(toString(toWideString("Info_VC2STREAM")), "Info_VC2STREAM");
}

TEST(ClientInfo, NamesOfTheClientTypes) {
    EXPECT_EQ(VDIClientInfo::clientName(0), "Unknown");
    EXPECT_EQ(VDIClientInfo::clientName(1), "Parlox");
    EXPECT_EQ(VDIClientInfo::clientName(2), "Roomaly");
    EXPECT_EQ(VDIClientInfo::clientName(3), "Sessiva");
    EXPECT_EQ(VDIClientInfo::clientName(4), "Unknown");
    VDIClientInfo::getInstance()->setClientType(VDIClientType::Roomaly);
    EXPECT_EQ(VDIClientInfo::getInstance()->getClientName(), "Roomaly");
    // getInstance() gives one object shared by the whole program, so the type is set back to keep
    // later tests from seeing Roomaly.
    VDIClientInfo::getInstance()->setClientType(VDIClientType::Unknown);
}

TEST(ProcessIdentifier, MarkerLivesWithTheObject) {
    {
        // The inner block ends the marker's life before the last check, which expects the name to
        // be gone with it.
        ProcessIdentifier marker(L"Local\\marker_Parlox");
        EXPECT_TRUE(marker.valid());
        // The opened mapping is a temporary that ends with this statement, so it does not outlast
        // the marker and keep the name in use.
        EXPECT_TRUE(veltro::os::FileMapping::open(L"Local\\marker_Parlox"));
    }
    EXPECT_FALSE(veltro::os::FileMapping::open(L"Local\\marker_Parlox"));
}

// Collects what the monitor reports so that a test can ask for it. The callback runs on the
// monitor's thread and the tests on their own, so both reach the set only under the mutex. Being a
// set, it tells whether a process was reported, not how often.
class ProcessMonitorTest : public ::testing::Test {
protected:
    bool wasReported(uint32_t pid) {
        std::lock_guard lock(mutex);
        return reported.count(pid) != 0;
    }
    std::mutex mutex;
    std::set<uint32_t> reported;
    // Last, so that its thread stops before the members it reports into go.
    ProcessMonitor monitor{[this](const std::set<uint32_t>& ended) {
        std::lock_guard lock(mutex);
        for (uint32_t pid : ended) reported.insert(pid);
    }};
};

TEST_F(ProcessMonitorTest, ReportsAWatchedProcessWhenItEnds) {
    // The 30 seconds are meant to outlast the test, so the child ends through terminate() and not
    // by itself.
    ChildProcess child(sleeperProgram(), {"30"});
    ASSERT_TRUE(monitor.monitorProcess(static_cast<uint32_t>(child.pid())));
    EXPECT_TRUE(monitor.monitorProcess(static_cast<uint32_t>(child.pid())));  // again: no change
    // A second process that keeps running shows that only the one that ended is reported.
    ChildProcess other(sleeperProgram(), {"30"});
    ASSERT_TRUE(monitor.monitorProcess(static_cast<uint32_t>(other.pid())));
    EXPECT_FALSE(wasReported(static_cast<uint32_t>(child.pid())));

    child.terminate();
    // The report comes from another thread some time after the end, so the test polls for it.
    EXPECT_TRUE(waitUntil([&] { return wasReported(static_cast<uint32_t>(child.pid())); }));
    EXPECT_FALSE(wasReported(static_cast<uint32_t>(other.pid())));
}

TEST_F(ProcessMonitorTest, AProcessThatIsAlreadyGoneIsReportedAtOnce) {
    pid_t gone = 0;
    {
        ChildProcess child(sleeperProgram(), {"0"});
        gone = child.pid();
        // Waiting for the exit makes sure that the process is over before the monitor hears of it.
        ASSERT_TRUE(child.waitExit().has_value());
    }
    // A process that is gone is accepted, not refused: true says only that it was taken on, and
    // its end arrives through the callback as usual.
    ASSERT_TRUE(monitor.monitorProcess(static_cast<uint32_t>(gone)));
    EXPECT_TRUE(waitUntil([&] { return wasReported(static_cast<uint32_t>(gone)); }));
}

// Names pass through these conversions before they become objects or paths:
// only well-formed UTF-8 converts, and it converts back to itself; anything
// else converts to the empty text, which no object name or path accepts.
TEST(TextConversion, WellFormedTextRoundTripsAndEverythingElseIsRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        // Counted in wchar_t units, not bytes: the three bytes of E2 82 AC become one.
        std::size_t wideLength;  // 0: refused
    };
    // With 16 bits, U+10000 takes the two units D800 DC00; with 32 bits it is one.
    const std::size_t pair = sizeof(wchar_t) == 2 ? 2 : 1;  // a code point above U+FFFF
    // The valid cases sit at the edges of the ranges, the refused ones just beyond. Overlong forms
    // matter because they would give a name a second spelling: C1 83 would decode to 0x43, the
    // letter C. The literal "\x80" "abc" is split because a, b and c are hex digits and would
    // otherwise be read as part of the escape.
    const Case cases[] = {
        {"ASCII", "Media1", 6},
        {"a NUL inside", std::string("a\0b", 3), 3},
        {"two bytes", "\xC3\xA9", 1},
        {"three bytes", "\xE2\x82\xAC", 1},
        {"last before the surrogates", "\xED\x9F\xBF", 1},
        {"first after the surrogates", "\xEE\x80\x80", 1},
        {"U+FFFF", "\xEF\xBF\xBF", 1},
        {"U+10000", "\xF0\x90\x80\x80", pair},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", pair},
        {"overlong 'C' after an INFO name", "Unknown_Info_STREAM2V\xC1\x83", 0},
        {"overlong NUL", "\xC0\x80", 0},
        {"overlong in three bytes", "\xE0\x80\xAF", 0},
        {"overlong U+07FF", "\xE0\x9F\xBF", 0},
        {"overlong U+FFFF", "\xF0\x8F\xBF\xBF", 0},
        {"high surrogate", "\xED\xA0\x80", 0},
        {"low surrogate", "\xED\xBF\xBF", 0},
        {"surrogate pair as UTF-8", "\xED\xA0\x80\xED\xB0\x80", 0},
        {"U+110000", "\xF4\x90\x80\x80", 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 0},
        {"byte FF", "ab\xFF", 0},
        {"stray continuation byte", "\x80" "abc", 0},
        {"truncated two bytes", "abc\xC3", 0},
        {"truncated three bytes", "\xE2\x82", 0},
        {"truncated four bytes", "\xF0\x90\x80", 0},
        {"lead byte then ASCII", "\xC3(", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring wide = toWideString(c.bytes);
        EXPECT_EQ(wide.size(), c.wideLength);
        // Refused text has become empty, so there is nothing left to convert back.
        if (c.wideLength != 0) {
            EXPECT_EQ(toString(wide), c.bytes);
        }
    }
    // An empty result therefore stands for empty input as well as for refused input; only a look
    // at the input tells which.
    EXPECT_EQ(toWideString(""), L"");
    EXPECT_EQ(toString(L""), "");
}

TEST(TextConversion, WideTextWithoutCodePointsIsRefused) {
    // A high surrogate alone, a low one without a high one before it, and a high one followed by
    // an ordinary letter. These are invalid with either width of wchar_t.
    std::vector<std::wstring> broken = {std::wstring(1, static_cast<wchar_t>(0xD800)),
                                        L"a" + std::wstring(1, static_cast<wchar_t>(0xDC00)),
                                        std::wstring(1, static_cast<wchar_t>(0xDBFF)) + L"b"};
    // Only where wchar_t has 32 bits: cut to 16 bits, 0x110000 would become 0, a valid NUL
    // character.
    if (sizeof(wchar_t) == 4) broken.push_back(std::wstring(1, static_cast<wchar_t>(0x110000)));
    // The valid letters a and b are not kept: one bad unit empties the whole result.
    for (const auto& text : broken) EXPECT_EQ(toString(text), "") << text.size();
    // A proper pair where wchar_t has 16 bits, a code point where it has 32.
    const std::wstring highest = toWideString("\xF4\x8F\xBF\xBF");
    EXPECT_EQ(toString(highest), "\xF4\x8F\xBF\xBF");
}
