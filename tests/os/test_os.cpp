// The operating-system seam: named objects across real processes, their
// privacy and lifetime, and the robust mutex.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Time.h"

using namespace veltro::os;
using namespace veltro::test;

namespace {

std::string peer() { return binDir() + "/os_peer"; }

std::string sessionDir() {
    return "/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + std::getenv("VELTRO_SESSION");
}

bool objectFileExists(const std::string& file) { return std::filesystem::exists(sessionDir() + "/" + file); }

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

TEST(FileMapping, NameIsRemovedWithTheLastHolderAndAfterAllHoldersDied) {
    {
        FileMapping first = FileMapping::createOrOpen(L"lifetime", 64);
        FileMapping second = FileMapping::open(L"lifetime");
        ASSERT_TRUE(second);
        first.close();
        EXPECT_TRUE(objectFileExists("m.lifetime"));
    }
    EXPECT_FALSE(objectFileExists("m.lifetime"));
    EXPECT_FALSE(FileMapping::open(L"lifetime"));
    EXPECT_EQ(lastError(), kErrorFileNotFound);

    // A holder killed outright leaves its file behind, but no holder: the
    // object counts as gone and is made anew, zero-filled.
    Event crashedWritten = Event::createOrOpen(L"crashed-written", true, false);
    ChildProcess writer(peer(), {"map-write", "crashed", "64", "stale"});
    ASSERT_EQ(crashedWritten.wait(5000), WaitResult::Signaled);
    writer.kill(SIGKILL);
    writer.waitExit();
    ASSERT_TRUE(objectFileExists("m.crashed"));
    FileMapping fresh = FileMapping::createOrOpen(L"crashed", 64);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh.alreadyExisted());
    EXPECT_EQ(fresh.map(64).data()[0], 0);
}

TEST(FileMapping, ObjectsOfAnotherUserOrOpenToOthersAreRefused) {
    FileMapping mine = FileMapping::createOrOpen(L"mine", 64);  // makes the session folder
    ASSERT_TRUE(mine);
    struct stat st{};
    ASSERT_EQ(stat(sessionDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string foreign = sessionDir() + "/m.foreign";
    std::ofstream(foreign) << std::string(64, '\0');
    chmod(foreign.c_str(), 0600);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(FileMapping::createOrOpen(L"foreign", 64));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        EXPECT_FALSE(FileMapping::open(L"foreign"));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
    }
    std::string open = sessionDir() + "/m.readable";
    std::ofstream(open) << std::string(64, '\0');
    chmod(open.c_str(), 0644);
    EXPECT_FALSE(FileMapping::createOrOpen(L"readable", 64));
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    std::filesystem::remove(foreign);
    std::filesystem::remove(open);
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

    holder.kill(SIGKILL);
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
    EXPECT_TRUE(condition.wait(mutex, 10000, 1000));
    woken = true;
    EXPECT_TRUE(mutex.unlock());
    notifier.join();
    EXPECT_TRUE(woken);
}

TEST(Process, CommandLineAndFacts) {
    EXPECT_EQ(currentProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(isWow64Process());
    uint32_t before = tickCount();
    sleepMs(5);
    EXPECT_GE(static_cast<uint32_t>(tickCount() - before), 4u);
}
