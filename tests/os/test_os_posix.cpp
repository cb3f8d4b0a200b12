// The POSIX flavour of the seam: each object is a file in the session's
// private folder under /dev/shm; objects of another user, or open to others,
// are refused; an object whose holders all died counts as gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
