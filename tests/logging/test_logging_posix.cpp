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

#include "src/contracts/SharedNames.h"
#include "tests/support/TestSupport.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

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
        {"missing folder", false, [](auto& folder, auto&, auto&) { std::filesystem::remove(folder); },
         "cannot be opened: No such file or directory"},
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

// An agent whose log folder and log settings are refused says so on standard
// error and serves its clients all the same, without a log file.
TEST(LogFile, AnAgentWithRefusedLogSettingsRunsOnWithoutALogFile) {
    TempDir dir;
    const std::string folder = dir.file("open");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ChildProcess agent(binDir() + "/veltroruvevuri", {folder + "|Parlox|CITRIX"},
                       {{"VELTRO_LOG_LEVEL", "7"}, {"VELTRO_LOG_FILES", "0"}}, dir.file("stdout"),
                       dir.file("stderr"));
    const std::wstring input = veltro::os::widen(veltro::names::infoInputRegionName("Parlox"));
    EXPECT_TRUE(waitUntil([&] { return static_cast<bool>(veltro::os::FileMapping::open(input)); }, 10000ms));
    veltro::os::Event shutdown = veltro::os::Event::createOrOpen(
        veltro::os::widen(veltro::names::agentObjectName(veltro::names::AgentObject::ShutdownEvent, "Parlox")), true, false);
    ASSERT_TRUE(shutdown.set());
    EXPECT_EQ(agent.waitExit(), 0);
    // The refusals first, then, without a log file, the agent's errors on
    // standard error alone (started without a launcher, it finds no start
    // event before it waits).
    const std::string said = readFile(dir.file("stderr"));
    EXPECT_EQ(said.rfind("VELTRO_LOG_FILES=0 refused: not a whole number from 1 to 100; 5 is used\n"
                         "Log file " + folder + "/VirtualChannel.log refused: its folder " + folder +
                             " can be written by other users and has no sticky bit; logging goes on without it\n"
                             "VELTRO_LOG_LEVEL=7 refused: not a whole number from 1 to 6; 5 is used\n",
                         0),
              0u)
        << said;
    EXPECT_NE(said.find("\nerror: Event for ruvevuri start not found.\n"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(folder + "/VirtualChannel.log"));
}

// Rotation keeps the protections of the first file: every file, rotated or
// new, is owner-only, and a link planted where a rotated file goes is moved
// or replaced as a link, never followed.
TEST(LogFile, RotationFollowsNoLinkAndKeepsFilesOwnerOnly) {
    TempDir dir;
    const std::string folder = dir.file("logs");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    const std::string file = folder + "/VirtualChannel.log";
    const std::string elsewhere = dir.file("elsewhere");
    std::ofstream(elsewhere) << "kept\n";
    std::filesystem::create_symlink(elsewhere, file + ".1");
    std::filesystem::create_symlink(elsewhere, file + ".2");
    const LogCapture own;  // a log file of its own to come back to
    const std::string previous = VirtualChannelLogger_getInstance()->path();
    setEnvironment("VELTRO_LOG_MAX_BYTES", "1024");
    setEnvironment("VELTRO_LOG_FILES", "3");
    ASSERT_TRUE(VirtualChannelLogger_init(file));
    for (int i = 0; i < 8; ++i) {
        NYX_LOG(NyxLogger_getLogger("VirtualChannel"), Nyx::nyxlogger::LOG_INFO, "line " << i << std::string(600, 'p'));
    }
    unsetEnvironment("VELTRO_LOG_MAX_BYTES");
    unsetEnvironment("VELTRO_LOG_FILES");
    VirtualChannelLogger_init(previous);

    EXPECT_EQ(readFile(elsewhere), "kept\n");
    for (const std::string& name : {file, file + ".1", file + ".2"}) {
        EXPECT_FALSE(std::filesystem::is_symlink(name)) << name;
        EXPECT_EQ(modeOf(name), 0600u) << name;
    }
    EXPECT_NE(readFile(file).find("line 7"), std::string::npos);
}

// Warnings and errors reach standard error as well as the file, and a line
// that the file cannot take (a full disk: /dev/full) is said there once, not
// lost without a word.
TEST(LogFile, WarningsErrorsAndAFullDiskAreSaidOnStandardError) {
    const LogCapture own;  // a log file of its own to come back to
    const std::string previous = VirtualChannelLogger_getInstance()->path();
    Nyx::nyxlogger::Logger* logger = NyxLogger_getLogger("VirtualChannel");

    ::testing::internal::CaptureStderr();
    NYX_LOG(logger, Nyx::nyxlogger::LOG_INFO, "an info line");
    NYX_LOG(logger, Nyx::nyxlogger::LOG_WARNING, "a warning");
    NYX_LOG(logger, Nyx::nyxlogger::LOG_ERROR, "an error");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: a warning\nerror: an error\n");
    const std::string written = readFile(previous);
    for (const char* line : {"an info line", "a warning", "an error"}) EXPECT_NE(written.find(line), std::string::npos) << line;

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(VirtualChannelLogger_init("/dev/full"));
    NYX_LOG(logger, Nyx::nyxlogger::LOG_INFO, "lost");
    NYX_LOG(logger, Nyx::nyxlogger::LOG_WARNING, "lost as well");
    VirtualChannelLogger_init(previous);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Log file /dev/full: a line could not be written (No space left on device); lines are lost until "
              "writing works again\nwarning: lost as well\n");
}
