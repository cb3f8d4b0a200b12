// The log file on POSIX goes only where the user decided: no link is
// followed, a new file is owner-only, and a folder (or file) that another
// user owns or may replace things in is refused with a line on standard
// error, after which the agent runs on without a log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TestSupport.h"
#include "veltro/os/NamedObjects.h"

using namespace veltro::test;

namespace {

constexpr uid_t kOtherUser = 65534;

mode_t modeOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(LogFile, OpensOnlyWhereTheUserDecided) {
    struct PlaceCase {
        const char* label;
        bool needsRoot;  // chown to another user
        std::function<void(const std::string& folder, const std::string& file, const std::string& elsewhere)> prepare;
        const char* refusal;  // the reason on standard error, "" when the file opens
    };
    const PlaceCase cases[] = {
        {"private folder", false, [](auto&, auto&, auto&) {}, ""},
        {"folder writable by others, sticky", false,
         [](auto& folder, auto&, auto&) { ASSERT_EQ(chmod(folder.c_str(), 01777), 0); }, ""},
        {"folder writable by others", false, [](auto& folder, auto&, auto&) { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); },
         "can be written by other users and has no sticky bit"},
        {"folder of another user", true,
         [](auto& folder, auto&, auto&) { ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0); },
         "belongs to user 65534, neither this user nor root"},
        {"link to another file", false,
         [](auto&, auto& file, auto& elsewhere) { std::filesystem::create_symlink(elsewhere, file); },
         "it is a symbolic link"},
        {"file of another user in a sticky folder", true,
         [](auto& folder, auto& file, auto&) {
             ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
             std::ofstream(file) << "theirs\n";
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
             ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
         },
         "it belongs to user 65534, neither this user nor root"},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && geteuid() != 0) continue;
        TempDir dir;
        const std::string folder = dir.file("logs");
        const std::string file = folder + "/VirtualChannel.log";
        const std::string elsewhere = dir.file("elsewhere");
        std::filesystem::create_directory(folder);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        std::ofstream(elsewhere) << "";
        c.prepare(folder, file, elsewhere);

        ::testing::internal::CaptureStderr();
        const bool opened = VirtualChannelLogger_init(file);
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        if (*c.refusal == '\0') {
            EXPECT_TRUE(opened);
            EXPECT_EQ(stderrText, "");
            EXPECT_EQ(modeOf(file), 0600u);
            NYX_LOG(NyxLogger_getLogger("VirtualChannel"), Nyx::nyxlogger::LOG_INFO, "written");
            EXPECT_NE(readFile(file).find("written"), std::string::npos);
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(stderrText, "Log file " + file + " refused: " +
                                      (std::string(c.refusal).rfind("it ", 0) == 0 ? "" : "its folder " + folder + " ") +
                                      c.refusal + "; logging goes on without it\n");
            EXPECT_EQ(readFile(elsewhere), "");
        }
        VirtualChannelLogger_init("/dev/null");  // lets the folder go
    }
}

// An agent whose log folder is refused says so on standard error and serves
// its clients all the same, without a log file.
TEST(LogFile, AnAgentWithARefusedLogFolderRunsOnWithoutALogFile) {
    TempDir dir;
    const std::string folder = dir.file("open");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ChildProcess agent(binDir() + "/veltroruvevuri", {folder + "|Parlox|CITRIX"}, {}, dir.file("stdout"),
                       dir.file("stderr"));
    const std::wstring guid = L"Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_";
    EXPECT_TRUE(waitUntil([&] { return static_cast<bool>(veltro::os::FileMapping::open(L"Parlox_Info_STREAM2VC")); },
                          10000ms));
    veltro::os::Event shutdown = veltro::os::Event::createOrOpen(guid + L"shutdown_Parlox", true, false);
    ASSERT_TRUE(shutdown.set());
    EXPECT_EQ(agent.waitExit(), 0);
    EXPECT_EQ(readFile(dir.file("stderr")), "Log file " + folder + "/VirtualChannel.log refused: its folder " +
                                                folder + " can be written by other users and has no sticky bit; " +
                                                "logging goes on without it\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/VirtualChannel.log"));
}
