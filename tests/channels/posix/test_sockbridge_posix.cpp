// SockBridge's checks of who may use its configuration and its secret, as
// POSIX file modes give it (the Windows flavour's access lists:
// win32/test_sockbridge_win32.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "channels/SockBridge/Config.h"
#include "channels/SockBridge/PortFile.h"
#include "channels/SockBridge/Secret.h"
#include "tests/channels/SockBridgeTestPeer.h"
#include "tests/support/TestSupport.h"

using namespace VeltroVirtualChannel::sockbridge;
using namespace veltro::test;
using namespace veltro::test::sockbridge;

namespace {

// Writes `content` to `path` with `mode` (set after writing, whatever the umask).
void writeFile(const std::string& path, const Bytes& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

TEST(SockBridgeConfigTest, AFileOthersMayWriteIsRefused) {
    TempDir dir;
    writeFile(dir.file("open.conf"), textBytes("port = 1\n"), 0666);
    const auto writable = loadConfigFile(dir.file("open.conf"), true);
    EXPECT_FALSE(writable.config);
    EXPECT_NE(writable.error.find("writable by group or others"), std::string::npos) << writable.error;

    writeFile(dir.file("ok.conf"), textBytes("port = 1\n"), 0644);
    const auto ok = loadConfigFile(dir.file("ok.conf"), true);
    ASSERT_TRUE(ok.config) << ok.error;
    EXPECT_EQ(ok.config->port, 1);
}

// Another user's configuration could point the agent anywhere: refused; a file
// of root's is taken as the user's own. Giving a file away needs root.
TEST(SockBridgeConfigTest, AFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    struct Case {
        uid_t owner;
        const char* error;  // null: accepted
    };
    for (const Case& c : {Case{65534, "belongs to another user (uid 65534)"}, Case{0, nullptr}}) {
        SCOPED_TRACE(c.owner);
        const std::string path = dir.file("owned-" + std::to_string(c.owner) + ".conf");
        writeFile(path, textBytes("port = 1\n"), 0644);
        ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        const auto load = loadConfigFile(path, true);
        if (c.error == nullptr) {
            ASSERT_TRUE(load.config) << load.error;
        } else {
            EXPECT_FALSE(load.config);
            EXPECT_NE(load.error.find(c.error), std::string::npos) << load.error;
        }
    }
}

// The port file is written through a new temporary file: a link planted where
// a predictable temporary name would be is never followed, and what it points
// to stays as it was.
TEST(SockBridgePortFileTest, WrittenThroughANewFileThatFollowsNoLink) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    writeFile(victim, textBytes("keep me\n"), 0600);
    const std::string port = dir.file("port");
    ASSERT_EQ(::symlink(victim.c_str(), (port + ".tmp").c_str()), 0);
    veltro::os::Status written = replaceFileContent(port, "47001\n");
    ASSERT_TRUE(written) << written.reason();
    EXPECT_EQ(readFile(port), "47001\n");
    EXPECT_EQ(readFile(victim), "keep me\n");
    struct stat info {};
    ASSERT_EQ(::lstat(port.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // The port file itself a link: replaced by a file, the target untouched.
    ASSERT_EQ(::unlink(port.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), port.c_str()), 0);
    written = replaceFileContent(port, "47002\n");
    ASSERT_TRUE(written) << written.reason();
    ASSERT_EQ(::lstat(port.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(readFile(victim), "keep me\n");
}

TEST(SockBridgeSecretTest, OnlyAPrivateFileOfEnoughBytes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        mode_t mode;
        const char* error;  // null: accepted
    };
    const std::vector<Case> cases{
        {"ok-32", 32, 0600, nullptr},
        {"ok-read-only", 64, 0400, nullptr},
        {"short", 31, 0600, "holds 31 bytes; at least 32 are needed"},
        {"empty", 0, 0600, "holds 0 bytes"},
        {"huge", 4097, 0600, "at most 4096"},
        {"group-readable", 32, 0640, "accessible by group or others (mode 0640)"},
        {"world-readable", 32, 0604, "accessible by group or others (mode 0604)"},
        {"group-writable", 32, 0620, "accessible by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = randomBytes(c.size);
        writeFile(dir.file(c.name), content, c.mode);
        const SecretLoad load = loadSecretFile(dir.file(c.name));
        if (c.error == nullptr) {
            ASSERT_TRUE(load.secret) << load.error;
            EXPECT_EQ(Bytes(load.secret->data(), load.secret->data() + load.secret->size()), content);
        } else {
            EXPECT_FALSE(load.secret);
            EXPECT_NE(load.error.find(c.error), std::string::npos) << load.error;
            EXPECT_NE(load.error.find(dir.file(c.name)), std::string::npos) << load.error;
        }
    }
    EXPECT_NE(loadSecretFile(dir.file("missing")).error.find("cannot open"), std::string::npos);
    EXPECT_NE(loadSecretFile(dir.path()).error.find("not a regular file"), std::string::npos);
}

}  // namespace
