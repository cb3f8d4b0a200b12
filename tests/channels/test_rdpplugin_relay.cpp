// The client plug-in's relay without FreeRDP: the rules it checks of both
// sides (a table of sequences, each named by the fault it catches), and the
// relay with its thread over real local sockets, a recorder standing in for
// the host's channel and listening sockets for the peer agents.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "channels/RdpBridge/RdpFrames.h"
#include "channels/RdpPlugin/PeerSocket.h"
#include "channels/RdpPlugin/Relay.h"
#include "channels/RdpPlugin/RelayLink.h"

using namespace VeltroVirtualChannel;
using namespace VeltroVirtualChannel::rdpbridge;
using rdpplugin::Side;

namespace {

using namespace std::chrono_literals;

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The default window of 1 MiB leaves a test free to send DATA without running out of credit. A
// case about credit passes a smaller window, because the receiver's HELLO sets how much the other
// side may send.
Bytes hello(const std::string& name, std::uint32_t window = 1u << 20) {
    Hello h;
    h.window = window;
    h.clientName = name;
    h.agentVersion = "1.0";
    return buildHello(h);
}

// A total of 0 stands for "this piece is the whole message", so data(100) announces 100. A first
// piece of a longer message names its total, as in data(40000, true, false, 80000). For a later
// piece the total argument is ignored and 0 is passed on.
Bytes data(std::size_t size, bool first = true, bool last = true, std::uint32_t total = 0) {
    const Bytes piece(size, 0x5a);
    return buildData(first, last, first ? (total ? total : std::uint32_t(size)) : 0, piece.data(), piece.size());
}

// Builds a header by hand, which allows lengths and types the build functions would not produce.
// The length is little-endian and counts the type byte, so rawFrame(1, 9) is a complete frame with
// an empty body, and rawFrame(2, 3) needs one more byte after it.
Bytes rawFrame(std::uint32_t length, std::uint8_t type) {
    return {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16), std::uint8_t(length >> 24), type};
}

struct Step {
    Side from;
    Bytes bytes;
};

struct LinkCase {
    const char* fault;  // the fault it catches
    std::vector<Step> steps;
    // Index into steps. The steps before it must pass, and the test stops there without feeding
    // later ones.
    int failingStep;     // -1: every step passes
    const char* reason;  // a part of the failed link's reason
};

}  // namespace

// Each case runs through a fresh RelayLink twice. Since feed appends the frames it has completed
// to out, a step fed in single bytes must end with the same output as a step fed whole.
TEST(RdpPluginRelayLink, PassesWhatKeepsTheRulesAndStopsAtTheFirstBrokenFrame) {
    const Bytes hostHello = hello("Parlox");
    // The smallest window makes the host's credit easy to exhaust: a first piece of 40000 bytes
    // fits, while the second, which would complete the 80000, does not.
    const Bytes peerHello = hello("Parlox", WINDOW_MIN);
    // In the good link, the CREDIT of 106 returns what data(100) used: 1 type byte, 1 flags byte,
    // 4 bytes of total and 100 of payload. A side may give back at most what the other has spent,
    // so a CREDIT of 1 before any DATA is a fault.
    const std::vector<LinkCase> cases = {
        {"a good link", {{Side::Host, hostHello}, {Side::Peer, peerHello}, {Side::Host, data(100)},
                         {Side::Peer, buildCredit(106)}, {Side::Peer, data(10)}, {Side::Host, buildPing(7)},
                         {Side::Peer, buildPong(7)}, {Side::Host, buildRefused("bye")}}, -1, ""},
        {"a peer that refuses the host's HELLO", {{Side::Host, hostHello}, {Side::Peer, buildRefused("nobody here")}}, -1, ""},
        {"a host that speaks before its HELLO", {{Side::Host, buildPing(1)}}, 0, "the host sent a frame before its HELLO"},
        {"a peer agent that speaks before its HELLO", {{Side::Host, hostHello}, {Side::Peer, buildPing(1)}}, 1,
         "the peer agent sent a frame before its HELLO"},
        {"a HELLO sent twice", {{Side::Host, hostHello}, {Side::Host, hostHello}}, 1, "second HELLO"},
        {"a host HELLO with a name that cannot be a file name", {{Side::Host, hello("../x")}}, 0, "bad HELLO"},
        {"a peer agent of another client type", {{Side::Host, hostHello}, {Side::Peer, hello("Other")}}, 1, "bad HELLO"},
        {"DATA before the receiver granted a window", {{Side::Host, hostHello}, {Side::Host, data(10)}}, 1,
         "before it was granted a window"},
        {"DATA beyond the credit given", {{Side::Host, hostHello}, {Side::Peer, peerHello},
                                          {Side::Host, data(40000, true, false, 80000)}, {Side::Host, data(40000, false, true)}},
         3, "the host sent DATA beyond its credit"},
        {"room given back that was never spent", {{Side::Host, hostHello}, {Side::Peer, peerHello}, {Side::Peer, buildCredit(1)}},
         2, "the peer agent gave back more room"},
        {"a piece without a message", {{Side::Host, hostHello}, {Side::Peer, peerHello}, {Side::Host, data(10, false, true)}},
         2, "broke a message"},
        {"a LAST short of the total", {{Side::Host, hostHello}, {Side::Peer, peerHello}, {Side::Host, data(10, true, true, 20)}},
         2, "broke a message"},
        {"a frame of length 0", {{Side::Host, hostHello}, {Side::Host, rawFrame(0, 4)}}, 1, "frame length 0"},
        {"a frame longer than any", {{Side::Host, hostHello}, {Side::Host, rawFrame(FRAME_MAX + 1, 2)}}, 1, "above"},
        {"a frame of an unknown type", {{Side::Host, hostHello}, {Side::Host, rawFrame(1, 9)}}, 1, "unknown frame type 9"},
        {"a CREDIT of the wrong size", {{Side::Host, hostHello}, {Side::Peer, peerHello}, {Side::Host, concat({rawFrame(2, 3), {0}})}}, 2,
         "CREDIT of the wrong size"},
        {"a frame after REFUSED", {{Side::Host, hostHello}, {Side::Host, buildRefused("no")}, {Side::Host, buildPing(1)}}, 2,
         "after REFUSED"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.fault);
        // Fed whole, and fed one byte at a time: the same frames pass.
        for (const bool byteByByte : {false, true}) {
            // A link remembers HELLOs, credit, open messages and its fault, so the second way of
            // feeding needs a new one.
            rdpplugin::RelayLink link;
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const Step& step = c.steps[i];
                Bytes out;
                bool ok = true;
                // The byte loop ends at the first refusal. Otherwise a later byte's result would
                // replace the false that the failing step is checked for.
                if (byteByByte)
                    for (std::size_t b = 0; b < step.bytes.size() && ok; ++b) ok = link.feed(step.from, &step.bytes[b], 1, out);
                else ok = link.feed(step.from, step.bytes.data(), step.bytes.size(), out);
                // With failingStep at -1 this never matches, so a good case goes through the
                // checks below for each step.
                if (int(i) == c.failingStep) {
                    EXPECT_FALSE(ok);
                    EXPECT_TRUE(out.empty()) << "nothing of a broken frame is passed on";
                    // The fault belongs to the side whose bytes broke the rule, even where the
                    // rule depends on what the other side sent earlier, such as its window.
                    EXPECT_EQ(link.faultSide(), step.from);
                    EXPECT_NE(link.fault().find(c.reason), std::string::npos) << link.fault();
                    break;
                }
                ASSERT_TRUE(ok) << link.fault();
                // Frames pass unchanged, and as a step holds whole frames, nothing may be left
                // waiting inside the link.
                EXPECT_EQ(out, step.bytes);
            }
        }
    }
}

TEST(RdpPluginRelayLink, FramesBeforeABrokenOneInTheSameFeedPassAndNothingAfter) {
    rdpplugin::RelayLink link;
    Bytes out;
    const Bytes good = concat({hello("Parlox"), buildPing(3)});
    // The bad frame sits in the middle: HELLO and PING 3 before it must come out, while PING 4
    // behind it is well formed and must not.
    const Bytes stream = concat({good, rawFrame(0, 2), buildPing(4)});
    // A false result does not mean that out is empty. The caller still has to deliver the frames
    // that passed before the fault.
    EXPECT_FALSE(link.feed(Side::Host, stream.data(), stream.size(), out));
    EXPECT_EQ(out, good);
    // Cleared because feed appends; what is in out afterwards can come only from the next call.
    out.clear();
    const Bytes later = buildPing(5);
    // The fault is lasting: a valid frame in a later call is refused too.
    EXPECT_FALSE(link.feed(Side::Host, later.data(), later.size(), out));
    EXPECT_TRUE(out.empty());
}

namespace {

// The host's side of an instance: what the relay wrote to it.
class Recorder final : public rdpplugin::HostChannel {
public:
    // Kept apart from the Recorder because the relay takes ownership of that through a unique_ptr,
    // while the test still has to read the bytes.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        Bytes bytes;
    };
    explicit Recorder(Shared& shared) : shared_(shared) {}
    // May run on the relay's thread while the test waits in hostFrames, hence the lock. It reports
    // success every time, so these tests do not cover a host channel that fails to write.
    bool write(const std::uint8_t* bytes, std::size_t size) override {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.bytes.insert(shared_.bytes.end(), bytes, bytes + size);
        shared_.changed.notify_all();
        return true;
    }

private:
    Shared& shared_;
};

// The frames the host got, once they make `count` frames (or what came within the deadline).
std::vector<Frame> hostFrames(Recorder::Shared& shared, std::size_t count) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    std::vector<Frame> frames;
    // Each wake-up parses the whole byte stream again with a new reader, so the frames of the
    // previous try must be cleared or they would count twice. A frame still incomplete at the end
    // is not counted. After 5 seconds the result may be short, which is why callers check its
    // size.
    shared.changed.wait_for(lock, 5s, [&] {
        frames.clear();
        RdpFrameReader reader;
        reader.feed(shared.bytes.data(), shared.bytes.size(), frames);
        return frames.size() >= count;
    });
    return frames;
}

// The bracketed texts stand in for a missing reason, so that a comparison fails with a readable
// message instead of reading an absent value.
std::string refusedText(const Frame& frame) {
    if (frame.type() != FrameType::Refused) return "(not REFUSED)";
    return parseRefused(frame.body(), frame.bodySize()).value_or("(malformed)");
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The moved-from object gets -1, so the descriptor is closed once. Declaring the move also
    // rules out copies, and it is what lets a vector hold these objects.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A peer agent's listening socket in the test's folder.
Fd listenAs(const std::string& folder, const std::string& name) {
    // The relay finds a peer agent by this file name, the client name plus ".sock", in its folder.
    const std::string path = folder + "/" + name + ".sock";
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Once the socket listens, the relay's connect can complete before the test calls accept, so
    // the two need no further coordination.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

// Reads from `fd` until `size` bytes came or the peer closed; what came.
Bytes readAtLeast(int fd, std::size_t size) {
    Bytes got;
    // The limit applies to each recv, not to the whole read.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t buffer[65536];
    while (got.size() < size) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // End of stream, an error and the time-out all end the loop, and the bytes read so far are
        // returned. The result may also exceed the size asked for, so callers that compare it with
        // the expected bytes notice extra ones.
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error the assertion can report,
// instead of a SIGPIPE that would end the test program. A failed assertion leaves just this
// helper, not the calling test.
void sendAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

class RdpPluginRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name in place of the X characters.
        char pattern[] = "/tmp/veltro-rdpplugin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;  // mkdtemp makes it 0700
    }
    // Runs after the test body's locals are destroyed, so the relay has gone before its folder and
    // sockets are deleted.
    void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

    std::string folder_;
};

// The relay of a test: its folder is known only after SetUp.
class RelayInFolder {
public:
    explicit RelayInFolder(const std::string& folder)
        : relay_(folder, [this](rdpplugin::LogLevel, const std::string& line) {
              // The relay may log from its own thread as well as from the caller's.
              std::lock_guard<std::mutex> lock(mutex_);
              lines_.push_back(line);
          }) {
        std::string why;
        started_ = relay_.start(why);
    }
    rdpplugin::Relay& operator*() { return relay_; }
    rdpplugin::Relay* operator->() { return &relay_; }
    bool started() const { return started_; }

private:
    // The mutex and the lines are declared before the relay, so they exist before it is built and
    // until it is destroyed; its log callback uses both.
    std::mutex mutex_;
    std::vector<std::string> lines_;
    rdpplugin::Relay relay_;
    bool started_ = false;
};

// The host's HELLO for "Parlox" on instance `id`, and the peer agent's end
// of the connection that the relay makes for it, the HELLO read there.
Fd joinParlox(rdpplugin::Relay& relay, std::uint64_t id, const Fd& listener) {
    // The HELLO has to go first, since it makes the relay connect, and accept4 blocks until that
    // happens. The peer's own HELLO is left to the caller, so a test can choose a peer that never
    // answers.
    const Bytes hostHello = hello("Parlox");
    relay.fromHost(id, hostHello.data(), hostHello.size());
    Fd agent(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(readAtLeast(agent.get(), hostHello.size()), hostHello);
    return agent;
}

}  // namespace

TEST_F(RdpPluginRelay, JoinsEachInstanceToThePeerAgentOfItsClientNameBothWays) {
    RelayInFolder relay(folder_);
    ASSERT_TRUE(relay.started());
    const std::vector<std::string> names = {"Parlox", "Media.2"};
    std::vector<Fd> listeners;
    // Sized once and never grown: a Shared holds a mutex and cannot be moved, and the Recorders
    // keep references to these elements.
    std::vector<Recorder::Shared> hosts(names.size());
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The listener must exist before the instance's HELLO reaches the relay, or the relay
        // would answer REFUSED.
        listeners.push_back(listenAs(folder_, names[i]));
        ids.push_back(relay->open(std::make_unique<Recorder>(hosts[i])));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The host's HELLO, and a message of 300000 bytes in pieces (within a 1 MiB window).
        const Bytes hostHello = hello(names[i]);
        relay->fromHost(ids[i], hostHello.data(), hostHello.size());
        Fd agent(::accept4(listeners[i].get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(agent.get(), 0);
        EXPECT_EQ(readAtLeast(agent.get(), hostHello.size()), hostHello);
        const Bytes peerHello = hello(names[i]);
        sendAll(agent.get(), peerHello);
        ASSERT_EQ(hostFrames(hosts[i], 1).size(), 1u);  // the host sends DATA once it holds the peer's HELLO
        // Four pieces of 65536 bytes make 262144, and the last one carries the remaining 37856 of
        // the 300000 announced in the first.
        const Bytes pieces = concat({data(65536, true, false, 300000), data(65536, false, false), data(65536, false, false),
                                     data(65536, false, false), data(300000 - 4 * 65536, false, true)});
        // Cut at odd places, as the channel does.
        for (std::size_t at = 0; at < pieces.size(); at += 1600)
            relay->fromHost(ids[i], pieces.data() + at, std::min<std::size_t>(1600, pieces.size() - at));
        EXPECT_EQ(readAtLeast(agent.get(), pieces.size()), pieces);
        // Gives back the full cost of the message just received, the most the relay accepts here.
        // The DATA behind it shows that the link goes on after the CREDIT.
        const Bytes answer = concat({buildCredit(std::uint32_t(messageCost(300000))), data(1234)});
        sendAll(agent.get(), answer);
        const std::vector<Frame> got = hostFrames(hosts[i], 3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].type(), FrameType::Hello);
        EXPECT_EQ(got[1].type(), FrameType::Credit);
        EXPECT_EQ(got[2].type(), FrameType::Data);
        // 1 byte of flags, 4 of total and 1234 of payload; the type byte is not part of the body.
        EXPECT_EQ(got[2].bodySize(), 1 + 4 + 1234u);
    }
    const rdpplugin::RelayFigures figures = relay->figures();
    EXPECT_EQ(figures.relayed, 2u);
    EXPECT_EQ(figures.violations, 0u);
    for (const std::uint64_t id : ids) relay->closed(id);
    EXPECT_EQ(relay->instanceCount(), 0u);
}

TEST_F(RdpPluginRelay, AnswersREFUSEDWhenNoPeerAgentServesTheNameOrItsFolderIsOpen) {
    RelayInFolder relay(folder_);
    Recorder::Shared host;
    const std::uint64_t id = relay->open(std::make_unique<Recorder>(host));
    const Bytes hostHello = hello("Nobody");
    relay->fromHost(id, hostHello.data(), hostHello.size());
    std::vector<Frame> got = hostFrames(host, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(refusedText(got[0]), "no peer agent serves Nobody");

    // A folder that others may enter is refused, even with a listener in it.
    Fd listener = listenAs(folder_, "Parlox");
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    Recorder::Shared second;
    // The relay was started while the folder was still private, so this refusal shows that the
    // folder is checked again when an instance connects.
    const std::uint64_t other = relay->open(std::make_unique<Recorder>(second));
    const Bytes parloxHello = hello("Parlox");
    relay->fromHost(other, parloxHello.data(), parloxHello.size());
    got = hostFrames(second, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(refusedText(got[0]).find("is refused"), std::string::npos) << refusedText(got[0]);
    EXPECT_EQ(relay->figures().refused, 2u);
}

TEST_F(RdpPluginRelay, ABrokenFrameFromEitherSideEndsTheInstanceWithNothingOfItPassedOn) {
    for (const Side breaker : {Side::Host, Side::Peer}) {
        SCOPED_TRACE(rdpplugin::sideName(breaker));
        // A new relay for each side, so the figures checked below start from 0.
        RelayInFolder relay(folder_);
        Fd listener = listenAs(folder_, "Parlox");
        Recorder::Shared host;
        const std::uint64_t id = relay->open(std::make_unique<Recorder>(host));
        Fd agent = joinParlox(*relay, id, listener);
        sendAll(agent.get(), hello("Parlox"));
        // The host needs the peer's window first. Without this wait its DATA could be refused for
        // lacking a grant, which is a different fault from the one tested.
        ASSERT_EQ(hostFrames(host, 1).size(), 1u);
        // DATA announcing a piece beyond its total.
        const Bytes broken = data(100, true, true, 50);
        if (breaker == Side::Host) relay->fromHost(id, broken.data(), broken.size());
        else sendAll(agent.get(), broken);
        // The host is told the reason whichever side broke the rule: its second frame, after the
        // peer's HELLO, is REFUSED.
        const std::vector<Frame> got = hostFrames(host, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(refusedText(got[1]).find("broke a message"), std::string::npos) << refusedText(got[1]);
        // The peer agent sees its connection end, with nothing more on it.
        EXPECT_TRUE(readAtLeast(agent.get(), 1).empty());
        // What the host sends afterwards is dropped and counted.
        const Bytes ping = buildPing(1);
        relay->fromHost(id, ping.data(), ping.size());
        EXPECT_EQ(relay->figures().violations, 1u);
        // Just the PING is counted here; the broken DATA that ended the instance counts as a
        // violation instead.
        EXPECT_EQ(relay->figures().droppedFromHost, ping.size());
        // The socket file is removed as well, because closing a listener leaves it in place and
        // the next round's bind to the same path would fail.
        relay->closed(id);
        ::unlink((folder_ + "/Parlox.sock").c_str());
    }
}

TEST_F(RdpPluginRelay, APeerAgentThatLeavesOrAHostThatFloodsAStalledOneEndsTheInstance) {
    RelayInFolder relay(folder_);
    Fd listener = listenAs(folder_, "Parlox");
    Recorder::Shared host;
    const std::uint64_t id = relay->open(std::make_unique<Recorder>(host));
    // The returned Fd is a temporary, so its destructor closes the connection at the end of this
    // statement, before the peer has sent a HELLO.
    joinParlox(*relay, id, listener);  // and the peer agent closes at once
    std::vector<Frame> got = hostFrames(host, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(refusedText(got[0]), "the peer agent closed the connection");
    relay->closed(id);

    // A peer agent that reads nothing while the host sends 4 MiB of PINGs.
    Recorder::Shared flooded;
    const std::uint64_t second = relay->open(std::make_unique<Recorder>(flooded));
    // Kept in a variable so that the connection stays open; nothing reads from it after the HELLO.
    Fd stalled = joinParlox(*relay, second, listener);
    Bytes pings;
    // PINGs need no granted window, so credit does not hold them back. What ends the instance is
    // the relay's own limit on bytes waiting for the peer agent.
    while (pings.size() < (4u << 20)) {
        const Bytes ping = buildPing(pings.size());
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    // Pieces of 65536 bytes may cut a PING in two, and the relay joins it again. Calls made after
    // the instance has ended are harmless, as their bytes are dropped.
    for (std::size_t at = 0; at < pings.size(); at += 65536)
        relay->fromHost(second, pings.data() + at, std::min<std::size_t>(65536, pings.size() - at));
    got = hostFrames(flooded, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(refusedText(got[0]), "the host sent more than its peer agent was ready for");
}

TEST(RdpPluginPeerFolder, IsTheOptionElseTheRuntimeFolderElseTmpOfTheUser) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the variable is changed, since setenv may invalidate the pointer that getenv
    // returned.
    const std::string keep = saved ? saved : "";
    EXPECT_EQ(rdpplugin::peerFolder("/x/y"), "/x/y");
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(rdpplugin::peerFolder(""), "/run/user/7/veltro-rdp");
    // A relative path is passed over, and the fallback carries the effective user id so that users
    // do not share a folder in /tmp.
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(rdpplugin::peerFolder(""), "/tmp/veltro-rdp-" + std::to_string(geteuid()));
    // A variable that was unset is removed again rather than left empty, so later tests in this
    // process see the environment they started with.
    if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}
