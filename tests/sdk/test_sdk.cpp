// The client SDK refuses what it cannot take before anything happens, with a
// code and a reason, in C++ and through the C interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "veltro/Version.h"
#include "veltro/client.h"
#include "veltro/client.hpp"
#include "tests/support/TestSupport.h"

using namespace veltro::client;

namespace {

// Drives the client SDK with input it has to turn down and checks the code and the text of each
// refusal, first through the C++ classes and then through the C functions. The table of refusals
// feeds one test that builds a writer and a reader from each row, because both ends are expected
// to judge names, sizes and sessions alike. The inbox tests stand apart: they use only an Inbox
// and check how a waiting taker and a blocked filler are let go.
struct Refusal {
    std::string stream;
    uint32_t size;
    std::string session;
    ErrorCode code;
    std::string says;
};

// Each row breaks one rule and keeps the other fields acceptable, so the expected text shows which
// check answered. The long name and the large region are one past their constants, which catches a
// limit that is off by one.
const std::vector<Refusal> kRefusals = {
    {"", 4096, "", VELTRO_E_INVALID_ARGUMENT, "is not a stream name"},
    {"Media/x", 4096, "", VELTRO_E_INVALID_ARGUMENT, "is not a stream name"},
    {"Media\\x", 4096, "", VELTRO_E_INVALID_ARGUMENT, "is not a stream name"},
    {std::string(kMaxStreamNameLength + 1, 'm'), 4096, "", VELTRO_E_INVALID_ARGUMENT, "is not a stream name"},
    {"Media-x", 0, "", VELTRO_E_INVALID_ARGUMENT, "cannot be 0 bytes"},
    {"Media-x", kMaxRegionSize + 1, "", VELTRO_E_TOO_LARGE, "at most 67108864 bytes"},
    {"Media-x", 4096, "no such session", VELTRO_E_INVALID_ARGUMENT, "is not a session name"},
    {"Media-x", 4096, std::string(33, 's'), VELTRO_E_INVALID_ARGUMENT, "is not a session name"},
};

}  // namespace

TEST(ClientSdk, StreamEndsRefuseBadNamesSizesAndSessions) {
    for (const Refusal& r : kRefusals) {
        // The constructors report a refusal through status() instead of throwing, so both objects
        // exist and can be asked afterwards.
        StreamWriter writer(r.stream, r.size, Session{r.session});
        StreamReader reader(r.stream, r.size, [](const std::string&) {}, Session{r.session});
        for (const Status* status : {&writer.status(), &reader.status()}) {
            EXPECT_EQ(status->code(), r.code) << r.stream.substr(0, 20) << " " << r.size << " " << r.session;
            // Searching for a part of the message leaves the SDK free to put the offending name or
            // value around it.
            EXPECT_NE(status->message().find(r.says), std::string::npos) << status->message();
        }
        EXPECT_EQ(writer.write("x").code(), r.code) << "a writer that did not attach refuses every write";
    }
}

TEST(ClientSdk, WriterRefusesEmptyAndOversizedMessages) {
    // The writer has to attach first; otherwise the refusals below would come from its failed
    // status and not from the message length.
    StreamWriter writer("Media-sdk-refusals", 4096);
    ASSERT_TRUE(writer.valid()) << writer.status().message();
    // Only one byte stands behind the oversized length used below, so a writer that touched the
    // message first would read past it.
    const char byte = 'x';
    // An empty message is an error and not a write of nothing, in both the pointer and the string
    // form.
    EXPECT_EQ(writer.write(nullptr, 0).code(), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(writer.write(std::string()).code(), VELTRO_E_INVALID_ARGUMENT);
    // The length is checked before a byte is read.
    const Status tooLarge = writer.write(&byte, std::size_t{kMaxMessageSize} + 1);
    EXPECT_EQ(tooLarge.code(), VELTRO_E_TOO_LARGE);
    EXPECT_NE(tooLarge.message().find("at most"), std::string::npos) << tooLarge.message();
}

TEST(ClientSdk, InfoChannelRefusesOversizedRequestsAndBadStreams) {
    InfoChannel info("Parlox");
    if (!info.valid()) {
        // Without an agent the regions may still attach (an agent that
        // starts later is heard); where they do not, the code says why.
        EXPECT_EQ(info.status().code(), VELTRO_E_NO_AGENT) << info.status().message();
        // The checks below need an attached channel, because they are about the requests and not
        // about the channel's own status.
        return;
    }
    // The argument alone has kMaxRequestSize characters, so the request name beside it takes the
    // whole over the limit.
    EXPECT_EQ(info.send({"SetLogPath", std::string(kMaxRequestSize, 'p')}).code(), VELTRO_E_TOO_LARGE);
    EXPECT_EQ(info.send({}).code(), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(info.createStream("a/b", 4096).code(), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(info.openStream("Media-x", kMaxRegionSize + 1).code(), VELTRO_E_TOO_LARGE);
}

TEST(ClientSdk, InfoChannelInABadSessionSaysSo) {
    InfoChannel info("Parlox", {}, Session{"../escape"});
    EXPECT_EQ(info.status().code(), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(info.send({"RequestPeerVersion"}).code(), VELTRO_E_INVALID_ARGUMENT);
    // The stream name and the wait are acceptable here, so the code can only come from the session
    // the channel was refused for.
    EXPECT_EQ(info.waitStreamUp("Media-x", Direction::Read, Milliseconds(10)).code(), VELTRO_E_INVALID_ARGUMENT);
}

TEST(ClientSdk, InboxWaitEndsOnItsStopRequest) {
    Inbox<int> inbox;
    inbox.push(7);
    // A deadline that has already come still hands out an item that is waiting.
    EXPECT_EQ(inbox.next(Clock::now()), 7);
    // The stop request is asked again while the wait goes on, and ends it:
    // without that, this would wait an hour.
    int asked = 0;
    // The request answers false, false, true, so the count ends at exactly 3: it is asked
    // repeatedly, and not again once it has said yes.
    EXPECT_EQ(inbox.next(Clock::now() + std::chrono::hours(1), [&] { return ++asked == 3; }), std::nullopt);
    EXPECT_EQ(asked, 3);
}

// A bounded inbox holds its filler back while full, lets it go as items are
// taken, and for good once closed: a slow taker slows the stream that fills
// it, and ending the taker first cannot leave the filler waiting.
TEST(ClientSdk, ABoundedInboxHoldsItsFillerUntilTakenOrClosed) {
    Inbox<int> inbox(2);
    EXPECT_TRUE(inbox.push(1));
    EXPECT_TRUE(inbox.push(2));
    std::atomic<int> pushed{0};
    // Starts as true so that the false expected at the end can only come from a refused push.
    std::atomic<bool> lastTaken{true};
    std::thread filler([&] {
        for (int item = 3; item <= 4; ++item) {
            // The result is stored before the count goes up, so whoever sees the new count also
            // finds the result of that push.
            lastTaken = inbox.push(item);
            ++pushed;
        }
    });
    // Full: the third waits until one is taken, the fourth until closed.
    EXPECT_FALSE(veltro::test::waitUntil([&] { return pushed.load() > 0; }, std::chrono::milliseconds(200)));
    // Taking 1 leaves 2 and makes room for 3. The inbox is then full again with 2 and 3, so the
    // push of 4 has to wait.
    EXPECT_EQ(inbox.next(Clock::now()), 1);
    EXPECT_TRUE(veltro::test::waitUntil([&] { return pushed.load() == 1; }));
    EXPECT_FALSE(veltro::test::waitUntil([&] { return pushed.load() > 1; }, std::chrono::milliseconds(200)));
    // Closing has to come before the join: the filler is still blocked on 4, and only the close
    // lets that push return false.
    inbox.close();
    filler.join();
    EXPECT_FALSE(lastTaken.load());
    EXPECT_FALSE(inbox.push(5));
    // Items accepted before the close can still be taken, in order. 4 and 5 were refused, so
    // nothing follows 3.
    EXPECT_EQ(inbox.next(Clock::now()), 2);
    EXPECT_EQ(inbox.next(Clock::now()), 3);
    EXPECT_EQ(inbox.next(Clock::now()), std::nullopt);
}

TEST(ClientSdkC, RefusalsCarryACodeAndAReason) {
    EXPECT_STREQ(veltro_version(), veltro::kVersion);
    EXPECT_STREQ(veltro_version(), VELTRO_VERSION);
    EXPECT_STREQ(veltro::client::version(), VELTRO_VERSION);
    // rfind with position 0 matches only at the start, so this is a prefix test. The dot after the
    // patch number keeps a patch of 3 from matching 30.
    EXPECT_EQ(std::string(VELTRO_VERSION).rfind(std::to_string(VELTRO_VERSION_MAJOR) + "." +
                                                    std::to_string(VELTRO_VERSION_MINOR) + "." +
                                                    std::to_string(VELTRO_VERSION_PATCH) + ".",
                                                0),
              0u);
    veltro_info* info = nullptr;
    EXPECT_EQ(veltro_info_open(nullptr, nullptr, nullptr, nullptr, &info), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(info, nullptr);
    EXPECT_STRNE(veltro_last_error_text(), "");

    veltro_writer* writer = nullptr;
    EXPECT_EQ(veltro_writer_open("a/b", 4096, nullptr, &writer), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_NE(std::string(veltro_last_error_text()).find("is not a stream name"), std::string::npos);
    EXPECT_EQ(veltro_writer_open("Media-x", 4096, "bad session", &writer), VELTRO_E_INVALID_ARGUMENT);
    // Failed opens leave the caller's handle null, so it can be used again for the open that
    // succeeds below.
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(veltro_writer_write(nullptr, "x", 1), VELTRO_E_INVALID_ARGUMENT);
    veltro_reader* reader = nullptr;
    // Name and size are good, so the refusal comes from the null arguments after them.
    EXPECT_EQ(veltro_reader_open("Media-x", 4096, nullptr, nullptr, nullptr, &reader), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(veltro_info_send(nullptr, nullptr, nullptr, 0), VELTRO_E_INVALID_ARGUMENT);
    // Closing nothing is harmless.
    veltro_info_close(nullptr);
    veltro_writer_close(nullptr);
    veltro_reader_close(nullptr);

    // This has to stop the test on failure: a null writer is also refused with
    // VELTRO_E_INVALID_ARGUMENT, and the empty write below would then pass for the wrong reason.
    ASSERT_EQ(veltro_writer_open("Media-sdk-c", 4096, nullptr, &writer), VELTRO_OK) << veltro_last_error_text();
    EXPECT_EQ(veltro_writer_write(writer, "x", 0), VELTRO_E_INVALID_ARGUMENT);
    EXPECT_EQ(veltro_writer_write(writer, "x", std::size_t{VELTRO_MAX_MESSAGE_SIZE} + 1), VELTRO_E_TOO_LARGE);
    veltro_writer_close(writer);

    std::vector<std::string> names;
    // Relies on the codes being consecutive from VELTRO_OK to VELTRO_E_NO_ROOM. A gap named
    // "unknown" would fail the prefix check; a code added after the last one is covered only if
    // this bound moves with it.
    for (int code = VELTRO_OK; code <= VELTRO_E_NO_ROOM; ++code) names.push_back(veltro_error_name(code));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i].rfind("VELTRO_", 0), 0u) << names[i];
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(names[i], names[j]);
    }
    EXPECT_STREQ(veltro_error_name(99), "unknown");
}
