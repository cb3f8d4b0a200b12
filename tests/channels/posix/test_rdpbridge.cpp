// RdpBridge's two modes against each other without xrdp: the host mode
// loads a stand-in for libxrdpapi (tests/channellibs/FakeXrdpApi) whose opens
// a relay answers (RdpTestRelay, in place of chansrv, the remote-desktop link
// and the client's plug-in) and carries on to an endpoint-mode object's local
// socket. Messages of every size both ways, credit, silence and reopening,
// failed opens, hostile frames from either side, the local socket's owner
// checks, and the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RdpTestRelay.h"
#include "channels/RdpBridge/Config.h"
#include "channels/RdpBridge/Link.h"
#include "channels/RdpBridge/RdpBridge.h"
#include "channels/RdpBridge/RdpFrames.h"
#include "channels/RdpBridge/System.h"
#include "tests/support/TestSupport.h"

using namespace VeltroVirtualChannel::rdpbridge;
using namespace veltro::test;
using veltro::test::rdp::RdpTestRelay;

namespace {

using Message = std::vector<std::uint8_t>;

// The term i * 13 repeats every 256 bytes, so i >> 11 adds one for each 2048 bytes to tell blocks
// apart. With seed 3, byte 0 is 3 and byte 2048 is 3 + 26624 + 1, which is 4 modulo 256.
Message pattern(std::size_t size, std::uint8_t seed) {
    Message bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 11));
    return bytes;
}

// Records what a channel object hands its observer; can hold its callbacks
// back, as an agent that takes nothing would.
class Recorder final : public VeltroVirtualChannel::Observer {
public:
    // While held, the callback blocks its caller here. The wait gives up the mutex, so hold(false)
    // and the waiting test can still get in. The bytes are copied, so messages_ does not depend on
    // the caller's buffer.
    void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        messages_.emplace_back(data, data + size);
        changed_.notify_all();
    }
    // Not subject to hold(), so a link going up or down is recorded even while messages are held
    // back.
    void OnVirtualChannelAvailabilityChange(bool available) override {
        std::lock_guard lock(mutex_);
        available_ = available;
        ++(available ? ups_ : downs_);
        changed_.notify_all();
    }
    void OnVirtualChannelShutdown() override {}

    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    // The condition runs with mutex_ held: it may read the fields directly but must not call
    // messages() or another locking method, which would lock the same mutex twice.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, condition);
    }
    bool waitMessages(std::size_t count, std::chrono::milliseconds deadline = 20s) {
        return waitFor([&] { return messages_.size() >= count; }, deadline);
    }
    // The count tells a reconnection from the first connection: waitUp(2) holds only after a
    // second availability report, even if the link was still up when the wait began.
    bool waitUp(int ups = 1) { return waitFor([&] { return available_ && ups_ >= ups; }); }
    // available_ starts out false, so a report of going down is required too; otherwise this would
    // hold before the link ever came up.
    bool waitDown(std::chrono::milliseconds deadline = 10s) {
        return waitFor([&] { return !available_ && downs_ > 0; }, deadline);
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Resets the counters as well, so that waitUp() and waitDown() start afresh for a new pair of
    // objects.
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
        available_ = held_ = false;
        ups_ = downs_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    bool available_ = false;
    bool held_ = false;
    int ups_ = 0;
    int downs_ = 0;
};

// Finds "key=value" in the space-separated figures. The padding and the leading space in the
// search make whole keys match: "opens" does not hit "refused_opens=2". For " opens=1 " the value
// starts 5 + 2 characters after the match, past the space and the equals sign. A key that is
// absent gives an empty string.
std::string figure(RdpBridge& channel, const std::string& key) {
    const std::string line = " " + channel.figuresLine() + " ";
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}
// For figures that must be there: stoull throws on the empty string of an absent key, which fails
// the test.
std::uint64_t number(RdpBridge& channel, const std::string& key) { return std::stoull(figure(channel, key)); }

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before its mode changes.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

// A host-mode and an endpoint-mode object of client "Parlox", joined by the
// relay; each with its own configuration and observer.
class RdpPair : public ::testing::Test {
protected:
    // Also called from inside a test that needs a fresh pair for each case, so an existing socket
    // folder is accepted. The environment is set before xrdpApiSocket() is asked, since the relay
    // must listen at the path that the host mode derives from it.
    void SetUp() override {
        socketFolder_ = dir_.file("sock");
        ASSERT_TRUE(::mkdir(socketFolder_.c_str(), 0700) == 0 || errno == EEXIST);
        setEnvironment("XRDP_SESSION", "1");
        // Display numbers run from 40 to 1039 by process id, so test processes side by side rarely
        // share one: process 12345 gets ":385".
        setEnvironment("DISPLAY", ":" + std::to_string(40 + ::getpid() % 1000));
        setEnvironment("XRDP_SOCKET_PATH", dir_.path());
        writeConfigs();
        apiSocket_ = *sys::xrdpApiSocket();
    }
    // Writes both files, with the extra lines last. startEndpoint() calls it again, so a test may
    // set hostExtra_ or endpointExtra_ at the start of its body; startHost() alone does not pick
    // up a change.
    void writeConfigs() {
        writeFile(dir_.file("host.conf"), "mode = host\nxrdpapi = " + binDir() + "/../lib/libfakexrdpapi.so\n" + hostExtra_);
        writeFile(dir_.file("endpoint.conf"),
                  "mode = endpoint\nsocket_folder = " + socketFolder_ + "\n" + endpointExtra_);
    }

    void startEndpoint() {
        writeConfigs();
        endpoint_ = std::make_unique<RdpBridge>(dir_.file("endpoint.conf"), true, "Parlox");
        // The observer is added before Start(), so that the first availability report cannot be
        // missed.
        endpoint_->AddObserver(&atEndpoint_);
        ASSERT_TRUE(endpoint_->Start()) << endpoint_->startFailure();
    }
    // The socket's file name is the client's name, which is why the objects and the relay all use
    // "Parlox".
    void startRelay() { relay_ = std::make_unique<RdpTestRelay>(apiSocket_, socketFolder_ + "/Parlox.sock"); }
    void startHost() {
        host_ = std::make_unique<RdpBridge>(dir_.file("host.conf"), true, "Parlox");
        host_->AddObserver(&atHost_);
        ASSERT_TRUE(host_->Start()) << host_->startFailure();
    }
    // The order matters: the endpoint listens before the relay connects to it, and the relay
    // before the host opens the channel. The first open can then succeed, which tests that expect
    // exactly one open rely on.
    void startAll() {
        startEndpoint();
        startRelay();
        startHost();
        ASSERT_TRUE(atHost_.waitUp()) << host_->problem();
        ASSERT_TRUE(atEndpoint_.waitUp()) << endpoint_->problem();
    }
    // A test may have started only some of the parts, and one calls this itself before gtest does,
    // so missing objects are skipped. The observers are removed before the objects go.
    void TearDown() override {
        if (host_) host_->RemoveObserver(&atHost_);
        if (endpoint_) endpoint_->RemoveObserver(&atEndpoint_);
        host_.reset();
        relay_.reset();
        endpoint_.reset();
        for (const char* name : {"XRDP_SESSION", "DISPLAY", "XRDP_SOCKET_PATH"}) unsetEnvironment(name);
    }

    TempDir dir_;
    std::string socketFolder_;
    std::string apiSocket_;
    std::string hostExtra_;
    std::string endpointExtra_;
    // The recorders stand before the channel objects, so they are destroyed after them and outlive
    // any callback even without TearDown().
    Recorder atHost_;
    Recorder atEndpoint_;
    std::unique_ptr<RdpBridge> endpoint_;
    std::unique_ptr<RdpTestRelay> relay_;
    std::unique_ptr<RdpBridge> host_;
};

}  // namespace

TEST_F(RdpPair, MessagesOfEverySizeCrossBothWaysWholeAndInOrder) {
    startAll();
    // An empty message, a small one, one byte over 64 KiB, the largest allowed and a tiny one
    // behind it, which would arrive early if messages could overtake each other.
    const std::vector<std::size_t> sizes{0, 64, 64 * 1024 + 1, MESSAGE_MAX, 5};
    std::vector<Message> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) sent.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i)));
    // Both directions are filled in turn, so each side has to receive while its own large messages
    // are still going out.
    for (const Message& message : sent) {
        host_->SendData(message.data(), static_cast<uint32_t>(message.size()), false);
        endpoint_->SendData(message.data(), static_cast<uint32_t>(message.size()), false);
    }
    for (Recorder* side : {&atEndpoint_, &atHost_}) {
        ASSERT_TRUE(side->waitMessages(sent.size(), 60s));
        const std::vector<Message> got = side->messages();
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
    }
    // One open and nothing discarded show that the messages crossed on a single link, without a
    // reconnection in between.
    EXPECT_EQ(number(*host_, "messages_out"), sent.size());
    EXPECT_EQ(number(*host_, "discarded"), 0u);
    EXPECT_EQ(number(*host_, "opens"), 1u);
    EXPECT_GT(number(*host_, "round_trip_us"), 0u);
}

TEST_F(RdpPair, CreditHoldsBackASenderWhoseReceiverTakesNothing) {
    // The window holds four of the 16 KiB messages sent below. It has to be set before startAll(),
    // which writes the configuration.
    endpointExtra_ = "window = 65536\n";
    startAll();
    // Held only once both sides are up, so the handshake is not part of what is measured.
    atEndpoint_.hold(true);
    const Message message = pattern(16 * 1024, 1);
    constexpr int COUNT = 64;  // 1 MiB, sixteen windows
    for (int i = 0; i < COUNT; ++i) host_->SendData(message.data(), static_cast<uint32_t>(message.size()), false);
    // The first window's messages go; then the host waits for room.
    ASSERT_TRUE(waitUntil([&] { return number(*host_, "messages_out") >= 3; }));
    // A check that something does not happen: it passes only if bytes_out stays within 131072, two
    // windows, for the whole 500 ms.
    EXPECT_FALSE(waitUntil([&] { return number(*host_, "bytes_out") > 2 * 65536; }, 500ms))
        << "the host wrote beyond the window: " << host_->figuresLine();
    // Four messages of 16384 bytes fill the window of 65536 exactly; the bound leaves one more.
    EXPECT_LE(number(*host_, "messages_out"), 5u);
    atEndpoint_.hold(false);
    ASSERT_TRUE(atEndpoint_.waitMessages(COUNT));
    EXPECT_EQ(atEndpoint_.messages().size(), static_cast<std::size_t>(COUNT));
    // The messages beyond the window must have waited at the host and not been dropped: all 64
    // arrive once the receiver takes them.
    EXPECT_EQ(number(*host_, "discarded"), 0u);
}

TEST_F(RdpPair, SilenceTakesTheLinkDownAndTheHostReopens) {
    startAll();
    // A second endpoint took the session over: the host's writes vanish, no
    // end of file comes.
    relay_->mute(true);
    // The relay keeps both sockets open while mute, so only the missing answers can tell the host
    // that the link is dead.
    ASSERT_TRUE(atHost_.waitDown(5s));
    EXPECT_GE(number(*host_, "silence_downs"), 1u);
    // Lifted before waiting for the link, because a mute relay accepts a new open but swallows the
    // handshake that follows it.
    relay_->mute(false);
    // Two, because the first report came in startAll().
    ASSERT_TRUE(atHost_.waitUp(2)) << host_->problem();
    EXPECT_GE(number(*host_, "opens"), 2u);
    const Message after = pattern(1000, 7);
    host_->SendData(after.data(), static_cast<uint32_t>(after.size()), false);
    // Looks for the message itself and not for a count, polling with a copy of the list each time.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& m : atEndpoint_.messages())
            if (m == after) return true;
        return false;
    }));
}

TEST_F(RdpPair, FailedOpensLeakNoDescriptorAndSayWhy) {
    startEndpoint();
    startRelay();
    // Set before the host starts, so that its very first open is refused.
    relay_->refuseOpens(true);
    startHost();
    // One more than the threshold, because the relay counts a refusal before it sends the answer.
    // When the next open arrives, the host has dealt with the refusal that reached the threshold,
    // and problem() can be checked.
    ASSERT_TRUE(waitUntil([&] { return relay_->refused() >= FAILED_OPENS_NO_PLUGIN + 1; }, 10s));
    EXPECT_EQ(host_->problem(), "the endpoint has no plug-in for the channel");
    EXPECT_GE(number(*host_, "refused_opens"), static_cast<std::uint64_t>(FAILED_OPENS_NO_PLUGIN));
    // Between two opens nothing is left (an open under way holds its own).
    EXPECT_TRUE(waitUntil([] { return sys::countApiSockets() == 0; }, 3s))
        << sys::countApiSockets() << " descriptors left by failed opens";
    // The host must still be retrying after it has reported the missing plug-in, so that a plug-in
    // that appears later is found.
    relay_->refuseOpens(false);
    ASSERT_TRUE(atHost_.waitUp()) << host_->problem();
    EXPECT_EQ(sys::countApiSockets(), 1) << "the open channel's own";
}

TEST_F(RdpPair, HostileFramesCloseTheLinkWithNothingOfTheBrokenMessageDelivered) {
    struct Case {
        const char* fault;
        bool toEndpoint;
        Bytes bytes;
        std::string problem;  // the receiver's, from its start
    };
    const Message piece = pattern(100, 3);
    // Each case is one fault that the receiver must detect by itself. The third sends only a
    // header: 0x41 0x00 0x01 0x00 in little-endian order is 65536 + 65 = 65601, one above the
    // limit, so the length must be refused before any such body arrives.
    const std::vector<Case> cases{
        {"a LAST piece with no message open", true, buildData(false, true, 0, piece.data(), piece.size()),
         "the peer broke the link: DATA piece without a message open"},
        {"a message cut short by a new FIRST", false,
         [&] {
             // Announces 300 bytes but carries 100 and is not the last piece, so the message is
             // still open when the next FIRST comes.
             Bytes bytes = buildData(true, false, 300, piece.data(), piece.size());
             const Bytes again = buildData(true, true, 100, piece.data(), piece.size());
             bytes.insert(bytes.end(), again.begin(), again.end());
             return bytes;
         }(),
         "the peer broke the link: FIRST piece while a message is open"},
        {"a length above FRAME_MAX", true, Bytes{0x41, 0x00, 0x01, 0x00, 0x02},
         "the peer broke the link: frame length 65601 above 65600"},
        {"an unknown type", false, Bytes{0x01, 0x00, 0x00, 0x00, 0x09}, "the peer broke the link: unknown frame type 9"},
        {"a second HELLO", true,
         buildHello(Hello{WIRE_VERSION, 0, WINDOW_MIN, "Parlox", "x"}), "the peer broke the link: a second HELLO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A fresh pair for each case, so that broken_links counts this fault alone. The recorders
        // are cleared between TearDown() and SetUp(), when no channel object is left to call them.
        TearDown();
        atHost_.clear();
        atEndpoint_.clear();
        SetUp();
        startAll();
        Recorder& receiver = c.toEndpoint ? atEndpoint_ : atHost_;
        RdpBridge& receiving = c.toEndpoint ? *endpoint_ : *host_;
        // Sent once both sides are up, so the frame reaches the receiver in the middle of a
        // working link, as if its peer had written it.
        relay_->inject(c.toEndpoint, c.bytes);
        ASSERT_TRUE(receiver.waitDown(5s));
        // rfind from position 0 tests only the start of the text, so the receiver may add details
        // after the expected words.
        EXPECT_EQ(receiving.problem().rfind(c.problem, 0), 0u) << receiving.problem();
        EXPECT_TRUE(receiver.messages().empty()) << "a piece of the broken message was delivered";
        EXPECT_EQ(number(receiving, "broken_links"), 1u);
    }
}

TEST_F(RdpPair, TheSocketFolderMustBeTheUsersAloneAndSoMustItsPeers) {
    // Group access alone is enough for Start() to refuse the folder; the mode goes back to 0700
    // before the endpoint that should work is started.
    ASSERT_EQ(::chmod(socketFolder_.c_str(), 0750), 0);
    RdpBridge open(dir_.file("endpoint.conf"), true, "Parlox");
    EXPECT_FALSE(open.Start());
    EXPECT_NE(open.startFailure().find("is open to group or others"), std::string::npos) << open.startFailure();
    ASSERT_EQ(::chmod(socketFolder_.c_str(), 0700), 0);
    startEndpoint();
    struct stat info {};
    ASSERT_EQ(::stat((socketFolder_ + "/Parlox.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // A second endpoint-mode object of the same client takes nothing from
    // the running one.
    RdpBridge second(dir_.file("endpoint.conf"), true, "Parlox");
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.startFailure(), "another agent listens on '" + socketFolder_ + "/Parlox.sock'");
    // Destroying the endpoint must take its socket file along, which the stat below checks by
    // failing.
    endpoint_.reset();
    EXPECT_NE(::stat((socketFolder_ + "/Parlox.sock").c_str(), &info), 0) << "the socket outlived its object";
    // A stale socket (its agent gone without removing it) is replaced.
    {
        // The block ends the listener's life before startEndpoint(), which would otherwise meet
        // the refusal checked above for a second agent.
        std::string why;
        sys::Socket stale = sys::listenLocal(socketFolder_ + "/Parlox.sock", why);
        ASSERT_TRUE(stale) << why;
    }
    startEndpoint();
}

TEST_F(RdpPair, HostModeOutsideAnXrdpSessionOrWithoutLibxrdpapiSaysWhy) {
    // SetUp() has set the variable. It is set again below, so that the second object gets past the
    // session check and fails on the library alone.
    unsetEnvironment("XRDP_SESSION");
    RdpBridge outside(dir_.file("host.conf"), true, "Parlox");
    EXPECT_FALSE(outside.Start());
    EXPECT_EQ(outside.startFailure(), "not in an xrdp session");
    setEnvironment("XRDP_SESSION", "1");
    writeFile(dir_.file("missing.conf"), "mode = host\nxrdpapi = " + dir_.file("nowhere.so") + "\n");
    RdpBridge missing(dir_.file("missing.conf"), true, "Parlox");
    EXPECT_FALSE(missing.Start());
    EXPECT_EQ(missing.startFailure(), "libxrdpapi not found at " + dir_.file("nowhere.so"));
}

TEST(RdpConfig, RefusesWhatItCannotMean) {
    struct Case {
        const char* text;
        std::string error;  // "" when accepted
    };
    const std::vector<Case> cases{
        {"", ""},
        {"mode = endpoint\nsocket_folder = /run/user/1/x\nwindow = 65536\nsealing = off\n", ""},
        {"mode = both\n", "c line 1: mode must be 'host' or 'endpoint', not 'both'"},
        {"xrdpapi = libxrdpapi.so.0\n", "c line 1: xrdpapi must be an absolute path, not 'libxrdpapi.so.0'"},
        {"socket_folder = run\n", "c line 1: socket_folder must be an absolute path, not 'run'"},
        {"window = 65535\n", "c line 1: window must be a number of bytes from 65536 to 67108864, not '65535'"},
        {"window = 67108865\n", "c line 1: window must be a number of bytes from 65536 to 67108864, not '67108865'"},
        {"window = 1e6\n", "c line 1: window must be a number of bytes from 65536 to 67108864, not '1e6'"},
        {"sealing = on\n", "c line 1: sealing must be 'off': sealing inside the link is not in this build"},
        {"\nmode = host\nmode = host\n", "c line 3: 'mode' is given twice"},
        {"port = 1\n", "c line 1: unknown key 'port'"},
    };
    for (const Case& c : cases) {
        const ConfigLoad load = parseConfig(c.text, "c");
        EXPECT_EQ(load.error, c.error) << c.text;
        // A configuration is returned exactly when there is no error, so a caller may test either
        // one.
        EXPECT_EQ(load.config.has_value(), c.error.empty()) << c.text;
    }
    // Using config without a check is fine here, as the empty text is also the first accepted case
    // above.
    const ConfigLoad defaults = parseConfig("", "c");
    EXPECT_EQ(defaults.config->mode, Config::Mode::Host);
    EXPECT_EQ(defaults.config->xrdpapi, "/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0");
    EXPECT_EQ(defaults.config->window, DEFAULT_WINDOW);
}

// One link's rules without sockets: what the endpoint's side (which waits
// for the far HELLO) does with each first frame.
TEST(RdpLink, TheFarHelloComesFirstAndNamesOurClient) {
    using Clock = Link::Clock;
    const Bytes piece = {1, 2, 3};
    struct Case {
        const char* fault;  // or what is fine
        Bytes first;
        bool up;
        Link::End end;
        FrameType answer;  // the first frame we send back
    };
    // The ends differ in who gives up: Broken when the far side breaks the rules, Refusing when we
    // turn down a well-formed HELLO and still have to say so, Refused when the far side turned us
    // down. The answered PING leaves the link open but not up.
    const std::vector<Case> cases{
        {"a good HELLO", buildHello(Hello{WIRE_VERSION, 0, WINDOW_MIN, "Parlox", "9"}), true, Link::End::None,
         FrameType::Hello},
        {"DATA before the HELLO", buildData(true, true, 3, piece.data(), piece.size()), false, Link::End::Broken,
         FrameType::Refused},
        {"CREDIT before the HELLO", buildCredit(10), false, Link::End::Broken, FrameType::Refused},
        {"a PING before the HELLO is answered", buildPing(77), false, Link::End::None, FrameType::Pong},
        {"a HELLO of another client", buildHello(Hello{WIRE_VERSION, 0, WINDOW_MIN, "Roomaly", "9"}), false,
         Link::End::Refusing, FrameType::Refused},
        {"a HELLO of version 2", buildHello(Hello{2, 0, WINDOW_MIN, "Parlox", "9"}), false, Link::End::Refusing,
         FrameType::Refused},
        {"a REFUSED", buildRefused("no peer agent serves Parlox"), false, Link::End::Refused, FrameType::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Clock::time_point now = Clock::now();
        // The false makes this the side that waits. It sends no HELLO of its own first; otherwise
        // the early PING would find that at the head of the queue and not a PONG.
        Link link(Link::Settings{false, "Parlox", "1.0", WINDOW_MIN}, now);
        link.start(now);
        std::vector<Link::Message> messages;
        // The time is passed in and stays the same throughout, so no timeout can decide a case.
        link.received(c.first.data(), c.first.size(), now, messages);
        EXPECT_EQ(link.up(), c.up);
        EXPECT_EQ(link.end(), c.end) << link.why();
        EXPECT_TRUE(messages.empty());
        std::size_t offset = 0;
        const Bytes* out = link.nextOut(offset);
        // Here FrameType::Refused in the table stands for a REFUSED frame only together with
        // End::Refusing. With Broken or Refused it marks a link that has closed and must have
        // nothing to send.
        if (c.answer == FrameType::Refused && c.end != Link::End::Refusing) {
            EXPECT_EQ(out, nullptr) << "a closed link sends nothing more";
        } else {
            ASSERT_NE(out, nullptr);
            // A frame starts with its length, so the type is the byte right after those
            // LENGTH_SIZE bytes.
            EXPECT_EQ((*out)[LENGTH_SIZE], static_cast<std::uint8_t>(c.answer));
        }
    }
}

// A far side that floods PINGs and never reads our PONGs holds no more than
// a bounded backlog: the link closes instead.
TEST(RdpLink, APingFloodThatReadsNothingClosesTheLink) {
    using Clock = Link::Clock;
    const Clock::time_point now = Clock::now();
    Link link(Link::Settings{false, "Parlox", "1.0", WINDOW_MIN}, now);
    link.start(now);
    std::vector<Link::Message> messages;
    const Bytes hello = buildHello(Hello{WIRE_VERSION, 0, WINDOW_MIN, "Parlox", "9"});
    link.received(hello.data(), hello.size(), now, messages);
    ASSERT_TRUE(link.up());
    Bytes pings;
    // Twice the limit, and nextOut() is never called, so the PONGs can only pile up.
    for (std::size_t i = 0; i < 2 * CONTROL_BACKLOG_MAX; ++i) {
        const Bytes ping = buildPing(i);
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    // All the PINGs go in with one call, so the limit has to take effect while the input is still
    // being worked through.
    link.received(pings.data(), pings.size(), now, messages);
    EXPECT_EQ(link.end(), Link::End::Broken);
    EXPECT_EQ(link.why(), "the peer sends control frames faster than it reads our answers");
}
