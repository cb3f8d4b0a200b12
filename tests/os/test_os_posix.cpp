// The POSIX flavour of the seam: each object is a file in the session's
// private folder under /dev/shm; objects of another user, or open to others,
// are refused, and so is a session folder of another user; a process of
// another user reaches nothing in ours; an object whose holders all died
// counts as gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"

using namespace veltro::os;
using namespace veltro::test;

namespace {

std::string peer() { return binDir() + "/os_peer"; }

std::string sessionDir() {
    return "/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + std::getenv("VELTRO_SESSION");
}

bool objectFileExists(const std::string& file) { return std::filesystem::exists(sessionDir() + "/" + file); }

}  // namespace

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
    writer.terminate();
    writer.waitExit();
    ASSERT_TRUE(objectFileExists("m.crashed"));
    FileMapping fresh = FileMapping::createOrOpen(L"crashed", 64);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh.alreadyExisted());
    EXPECT_EQ(fresh.map(64).data()[0], 0);
}

// Each kind of object as the seam makes it: the file of its name in the
// session folder, and whether it could be made or opened.
struct ObjectKindCase {
    const char* kind;
    char prefix;
    bool (*make)(const std::wstring& name);
};

const ObjectKindCase kObjectKinds[] = {
    {"mapping", 'm', [](const std::wstring& name) { return static_cast<bool>(FileMapping::createOrOpen(name, 64)); }},
    {"event", 'e', [](const std::wstring& name) { return static_cast<bool>(Event::createOrOpen(name, true, false)); }},
    {"mutex", 'x', [](const std::wstring& name) { return static_cast<bool>(InterprocessMutex::createOrOpen(name)); }},
    {"condition", 'c',
     [](const std::wstring& name) { return static_cast<bool>(InterprocessCondition::createOrOpen(name)); }},
};

TEST(FileMapping, ObjectsOfAnotherUserOrOpenToOthersAreRefused) {
    FileMapping mine = FileMapping::createOrOpen(L"mine", 64);  // makes the session folder
    ASSERT_TRUE(mine);
    struct stat st{};
    ASSERT_EQ(stat(sessionDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    for (const auto& kind : kObjectKinds) {
        SCOPED_TRACE(kind.kind);
        const std::string prefix = std::string(1, kind.prefix) + ".";
        std::string foreign = sessionDir() + "/" + prefix + "foreign";
        std::ofstream(foreign) << std::string(64, '\0');
        chmod(foreign.c_str(), 0600);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
            EXPECT_FALSE(kind.make(L"foreign"));
            EXPECT_EQ(lastError(), kErrorAccessDenied);
        }
        std::string open = sessionDir() + "/" + prefix + "readable";
        std::ofstream(open) << std::string(64, '\0');
        chmod(open.c_str(), 0644);
        EXPECT_FALSE(kind.make(L"readable"));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        std::filesystem::remove(foreign);
        std::filesystem::remove(open);
    }
    if (geteuid() == 0) {
        std::string foreign = sessionDir() + "/m.foreign";
        std::ofstream(foreign) << std::string(64, '\0');
        chmod(foreign.c_str(), 0600);
        ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(FileMapping::open(L"foreign"));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        std::filesystem::remove(foreign);
    }
}

// A local process of another user: foreign_user, started as root, drops to
// the unprivileged user below before it does anything.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
const char* const kNeedsRoot = "a process of another user is made by dropping root's privileges; run as root";

std::optional<int> runAsOtherUser(std::vector<std::string> args) {
    args.insert(args.begin(), {std::to_string(kOtherUser), std::to_string(kOtherGroup)});
    ChildProcess child(binDir() + "/foreign_user", args);
    return child.waitExit(10000ms);
}

TEST(ForeignUser, CannotReachTheObjectsOfOurSession) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    FileMapping mapping = FileMapping::createOrOpen(L"Local\\guarded", 4096);
    MappedView view = mapping.map(4096);
    ASSERT_TRUE(view);
    std::memcpy(view.data(), "ours", 4);
    Event event = Event::createOrOpen(L"guarded-event", true, false);
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"guarded-mutex");
    InterprocessCondition condition = InterprocessCondition::createOrOpen(L"guarded-condition");
    ASSERT_TRUE(event && mutex && condition);

    std::vector<std::string> args{"probe", std::to_string(getpid()), sessionDir()};
    for (const char* file : {"m.guarded", "e.guarded-event", "x.guarded-mutex", "c.guarded-condition"}) {
        struct stat st{};
        ASSERT_EQ(stat((sessionDir() + "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, geteuid()) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        args.emplace_back(file);
    }
    EXPECT_EQ(runAsOtherUser(args), 0);

    // Nothing of ours was touched.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), 4), "ours");
    EXPECT_EQ(mutex.lock(2000), InterprocessMutex::LockResult::Acquired);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(FileMapping::open(L"guarded"));
}

// /dev/shm is open to everyone: another user can make the folder of a session
// of ours before we do, or a link there to a folder of ours. Neither is used,
// and nothing of ours is made through it.
TEST(ForeignUser, ASessionFolderMadeByAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    FileMapping mine = FileMapping::createOrOpen(L"mine", 64);  // our own folder, the link's target
    ASSERT_TRUE(mine);
    struct Squat {
        const char* label;
        std::vector<std::string> command;  // after the path
    };
    for (const Squat& squat : {Squat{"folder", {"squat-folder"}}, Squat{"link", {"squat-link"}}}) {
        SCOPED_TRACE(squat.label);
        // Short whatever VELTRO_SESSION is; "t<pid>" like the test sessions,
        // whose leftovers the test command removes.
        const std::string session = "t" + std::to_string(getpid()) + "-squat-" + squat.label;
        const std::string path = "/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + session;
        std::vector<std::string> args{squat.command[0], path};
        if (std::string(squat.label) == "link") args.push_back(sessionDir());
        ASSERT_EQ(runAsOtherUser(args), 0);

        {
            ScopedThreadSession inSquat(session);
            for (const auto& kind : kObjectKinds) {
                EXPECT_FALSE(kind.make(L"victim")) << kind.kind;
                EXPECT_EQ(lastError(), kErrorAccessDenied) << kind.kind;
            }
            EXPECT_FALSE(FileMapping::open(L"squatted"));
            EXPECT_EQ(lastError(), kErrorAccessDenied);
        }
        for (const auto& kind : kObjectKinds) {
            EXPECT_FALSE(std::filesystem::exists(path + "/" + kind.prefix + ".victim")) << kind.kind;
        }
        std::filesystem::remove_all(path);  // a link goes, not what it points to
    }
    EXPECT_TRUE(FileMapping::open(L"mine"));
}

// A bounded wait for the named mutex lasts its bound whatever the wall clock
// does: the peer reads a wall clock an hour behind.
TEST(InterprocessMutex, ABoundedWaitFollowsTheMonotonicClock) {
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"stepped");
    ASSERT_EQ(mutex.lock(1000), InterprocessMutex::LockResult::Acquired);
    ChildProcess waiter(peer(), {"lock-with-wall-clock-behind", "stepped", "500"});
    EXPECT_EQ(waiter.waitExit(), 0);
    EXPECT_TRUE(mutex.unlock());
}
