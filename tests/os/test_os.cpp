// The operating-system seam, the same on every flavour: named objects across
// real processes, events, the robust mutex and the condition. What each
// flavour does in its own way (where objects live, who may use them) is in
// test_os_posix.cpp and test_os_win32.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/TestSupport.h"
#include "veltro/os/Child.h"
#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Time.h"

using namespace veltro::os;
using namespace veltro::test;

namespace {

std::string peer() { return binDir() + "/os_peer"; }

}  // namespace

TEST(NamedObjectNames, OnlySafeNamesAreAccepted) {
    struct Case {
        std::wstring name;
        bool valid;
    } cases[] = {
        {L"Local\\Basic stream 1", true},
        {L"ED992248_Media_read_condition", true},
        {std::wstring(kMaxObjectNameLength, L'a'), true},
        {std::wstring(kMaxObjectNameLength + 1, L'a'), false},
        {L"", false},
        {L"Local\\", false},
        {L"../escape", false},
        {L"a/b", false},
        {L"Global\\x", false},
        {L"line\nbreak", false},
        {L"caf\u00e9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidObjectName(c.name), c.valid) << std::string(c.name.begin(), c.name.end());
        if (!c.valid) {
            EXPECT_FALSE(FileMapping::createOrOpen(c.name, 16));
            EXPECT_EQ(lastError(), kErrorInvalidName);
            EXPECT_FALSE(Event::createOrOpen(c.name, true, false));
        }
    }
}

TEST(FileMapping, TwoProcessesShareTheBytes) {
    // The test holds the events from before the peer starts to after it ends.
    Event written = Event::createOrOpen(L"Local\\shared-written", true, false);
    Event done = Event::createOrOpen(L"Local\\shared-done", true, false);
    ChildProcess writer(peer(), {"map-write", "Local\\shared", "4096", "hello from the peer"});
    ASSERT_EQ(written.wait(5000), WaitResult::Signaled);

    FileMapping mapping = FileMapping::createOrOpen(L"Local\\shared", 4096);
    ASSERT_TRUE(mapping);
    EXPECT_TRUE(mapping.alreadyExisted());
    EXPECT_EQ(lastError(), kErrorAlreadyExists);
    MappedView view = mapping.map(4096);
    ASSERT_TRUE(view);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data())), "hello from the peer");
    // A view larger than the existing mapping fails, as all participants use one size.
    EXPECT_FALSE(mapping.map(8192));

    done.set();
    EXPECT_EQ(writer.waitExit(), 0);
}

TEST(Event, SetInOneProcessIsSeenInAnother) {
    Event event = Event::createOrOpen(L"Local\\cross", false, false);
    ChildProcess waiter(peer(), {"wait-event", "Local\\cross", "10000"});
    ASSERT_TRUE(event);
    // Nothing is lost when the set comes before the other side waits.
    ASSERT_TRUE(event.set());
    EXPECT_EQ(waiter.waitExit(), 0);

    Event back = Event::createOrOpen(L"Local\\back", true, false);
    ChildProcess setter(peer(), {"set-event", "Local\\back"});
    EXPECT_EQ(back.wait(10000), WaitResult::Signaled);
    EXPECT_EQ(setter.waitExit(), 0);
}

TEST(Event, ResetModesAndTimeouts) {
    Event automatic = Event::createUnnamed(false, true);
    EXPECT_EQ(automatic.wait(0), WaitResult::Signaled);
    EXPECT_EQ(automatic.wait(20), WaitResult::Timeout);  // the first wait reset it

    Event manual = Event::createUnnamed(true, false);
    std::thread setter([&] { manual.set(); });
    EXPECT_EQ(manual.wait(5000), WaitResult::Signaled);
    EXPECT_EQ(manual.wait(0), WaitResult::Signaled);  // stays set
    setter.join();
    manual.reset();
    EXPECT_EQ(manual.wait(10), WaitResult::Timeout);

    EXPECT_EQ(Event().wait(0), WaitResult::Failed);
}

TEST(InterprocessMutex, LockOfAKilledHolderPassesToTheNextLocker) {
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"robust");
    ASSERT_TRUE(mutex);
    Event locked = Event::createOrOpen(L"robust-locked", true, false);
    ChildProcess holder(peer(), {"lock-and-hang", "robust"});
    ASSERT_EQ(locked.wait(5000), WaitResult::Signaled);
    EXPECT_EQ(mutex.lock(50), InterprocessMutex::LockResult::Timeout);

    holder.terminate();
    holder.waitExit();
    EXPECT_EQ(mutex.lock(2000), InterprocessMutex::LockResult::AcquiredFromDeadOwner);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(mutex.lock(2000), InterprocessMutex::LockResult::Acquired);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.unlock());  // not held any more: a harmless no
}

TEST(InterprocessCondition, WaitReturnsWithTheMutexHeldAndNotificationsAreNotLost) {
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"cond-mutex");
    InterprocessCondition condition = InterprocessCondition::createOrOpen(L"cond");
    ASSERT_TRUE(mutex && condition);

    ASSERT_EQ(mutex.lock(1000), InterprocessMutex::LockResult::Acquired);
    uint64_t start = tickCount64();
    EXPECT_TRUE(condition.wait(mutex, 30, 1000));  // times out, relocks
    EXPECT_GE(tickCount64() - start, 25u);
    EXPECT_TRUE(mutex.unlock());

    std::atomic<bool> woken{false};
    ASSERT_EQ(mutex.lock(1000), InterprocessMutex::LockResult::Acquired);
    std::thread notifier([&] {
        InterprocessMutex other = InterprocessMutex::createOrOpen(L"cond-mutex");
        InterprocessCondition otherCondition = InterprocessCondition::createOrOpen(L"cond");
        // Blocks until the waiter has released the mutex in wait().
        ASSERT_NE(other.lock(5000), InterprocessMutex::LockResult::Timeout);
        other.unlock();
        otherCondition.notifyAll();
    });
    // A lost notification would leave the wait to its time-out, which also
    // returns true: only the time tells the two apart.
    start = tickCount64();
    EXPECT_TRUE(condition.wait(mutex, 20000, 1000));
    EXPECT_LT(tickCount64() - start, 20000u) << "the notification was lost: the wait ran into its time-out";
    woken = true;
    EXPECT_TRUE(mutex.unlock());
    notifier.join();
    EXPECT_TRUE(woken);
}

TEST(InterprocessCondition, PingPongLosesNoWakeUp) {
    // Two threads hand a turn back and forth, each sleeping on the condition
    // until the turn is its own. A notification skipped while the other side
    // was about to sleep would leave it to its 2 s time-out.
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"pingpong-mutex");
    InterprocessCondition condition = InterprocessCondition::createOrOpen(L"pingpong");
    ASSERT_TRUE(mutex && condition);
    constexpr int kRounds = 500;
    int turn = 0;  // under the mutex: whose turn, 0 or 1
    std::atomic<int> timedOut{0};
    auto player = [&](int self) {
        for (int round = 0; round < kRounds; ++round) {
            if (mutex.lock(5000) != InterprocessMutex::LockResult::Acquired) return;
            while (turn != self && timedOut.load() == 0) {
                const uint64_t start = tickCount64();
                if (!condition.wait(mutex, 2000, 5000)) return;
                if (turn != self && tickCount64() - start >= 2000) ++timedOut;
            }
            turn = 1 - self;
            mutex.unlock();
            condition.notifyAll();
        }
    };
    std::thread other(player, 1);
    player(0);
    other.join();
    EXPECT_EQ(timedOut.load(), 0);
}

TEST(Process, CommandLineAndFacts) {
    // The arguments after the program's name, joined by single blanks, as the
    // host reads its launcher's fields.
    TempDir dir;
    const std::string out = dir.file("line");
    ChildProcess child(peer(), {"command-line", out, "/var/log/veltro|Parlox|TCPSocket", "two words"});
    ASSERT_EQ(child.waitExit(), 0);
    const std::string text = readFile(out);
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, newline), std::to_string(child.pid()));
    EXPECT_EQ(text.substr(newline + 1), "command-line " + out + " /var/log/veltro|Parlox|TCPSocket two words");
    EXPECT_FALSE(isWow64Process());
    // Windows counts ticks in steps of 10 to 16 ms.
    uint32_t before = tickCount();
    sleepMs(50);
    const uint32_t elapsed = tickCount() - before;
    EXPECT_GE(elapsed, 34u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Process, StartMarkTellsARunningProcessFromAnEndedOne) {
    const uint32_t own = processStartMark(currentProcessId());
    EXPECT_NE(own, 0u);
    EXPECT_EQ(processStartMark(currentProcessId()), own);
    ChildProcess child(sleeperProgram(), {"60"});
    ASSERT_TRUE(child.started());
    const auto pid = static_cast<uint32_t>(child.pid());
    const uint32_t mark = processStartMark(pid);
    EXPECT_NE(mark, 0u);
    EXPECT_EQ(processStartMark(pid), mark);
    child.terminate();
    // Ended as soon as it has, before its exit status is collected.
    EXPECT_TRUE(waitUntil([&] { return processStartMark(pid) == 0; }, 5000ms));
    EXPECT_TRUE(child.waitExit().has_value());
    EXPECT_EQ(processStartMark(pid), 0u);
}

// The seam's child: how it ended, a bounded wait that returns while it runs,
// a stop that asks first, and a program that cannot start.
TEST(Child, TellsHowItEndedAndStopsWithGrace) {
    ProcessOptions options;
    options.program = sleeperProgram();
    options.arguments = {"0"};
    Child quick = Child::start(options);
    ASSERT_TRUE(quick);
    auto status = quick.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->signal, 0);
    EXPECT_TRUE(quick.exited());

    options.arguments = {"60"};
    Child slow = Child::start(options);
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow.exited());
    EXPECT_FALSE(slow.waitFor(50ms).has_value());
    status = slow.stop(10s);
    ASSERT_TRUE(status.has_value());
    // Asked to stop (Windows cannot ask: ended at once, as the request would).
    EXPECT_EQ(status->signal, 15);
    EXPECT_EQ(status->code, 128 + 15);
    EXPECT_EQ(processStartMark(slow.id()), 0u);

    options.program = binDir() + "/no-such-program";
    const Child missing = Child::start(options);
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.systemError(), 0u);
}

// A thread may name its first object while another thread sits in a library
// load that never ends (the host's shutdown waiter during a stuck channel
// library load): nothing in naming an object may wait for the loader.
TEST(ThreadSession, FirstObjectOfAThreadIsMadeDuringAStuckLibraryLoad) {
    TempDir dir;
    ChildProcess probe(peer(), {"name-during-stuck-load", binDir() + "/../testlibs/hang/SockBridge" VELTRO_MODULE_SUFFIX,
                                dir.file("loading")},
                       {{"VELTRO_TESTLIB_LOADING_MARKER", dir.file("loading")}});
    EXPECT_EQ(probe.waitExit(30000ms), 0);
    removeSessionLeftovers("stuck-load-probe");
}
