// SockBridge on Windows: nonces from CNG, the secret's and the configuration's
// access checks on the system's access lists, where configured paths lead,
// the port file's temporary name, and the built DLL's exports. (The channel over Winsock on loopback: the
// channel tests of test_sockbridge.cpp, on both systems.)
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "channels/SockBridge/Config.h"
#include "channels/SockBridge/PortFile.h"
#include "channels/SockBridge/Handshake.h"
#include "channels/SockBridge/Secret.h"
#include "tests/support/TestSupport.h"
#include "veltro/os/Text.h"

using namespace VeltroVirtualChannel::sockbridge;
using namespace veltro::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes a file made with the access list of the SDDL text given (the
// system's default when it is empty), as a program that makes a private file
// on Windows does.
void writeFile(const std::string& path, const std::string& bytes, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!sddl.empty()) {
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::wstring wide = veltro::os::widen(path);
    DeleteFileW(wide.c_str());
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, descriptor != nullptr ? &attributes : nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (descriptor != nullptr) LocalFree(descriptor);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::wstring userSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::wstring result = text;
    LocalFree(text);
    return result;
}

std::wstring ownerOnly() { return L"D:P(A;;FA;;;" + userSid() + L")"; }

}  // namespace

// The documented proofs from CNG are checked with the wire tests; here the
// nonces from the system's generator.
TEST(SockBridgeWindows, NoncesComeFromTheSystemsGenerator) {
    Nonce a{};
    Nonce b{};
    ASSERT_TRUE(randomNonce(a));
    ASSERT_TRUE(randomNonce(b));
    EXPECT_NE(a, b);
}

TEST(SockBridgeWindows, OnlyASecretOfTheUserAloneIsTaken) {
    TempDir dir;
    const std::string key(32, 'k');
    struct Case {
        const char* name;
        std::string content;
        std::wstring sddl;
        const char* error;  // "" when taken
    } cases[] = {
        {"private", key, ownerOnly(), ""},
        {"everyone-reads", key, ownerOnly() + L"(A;;FR;;;WD)", "accessible by group or others (an entry for S-1-1-0)"},
        {"too-short", std::string(31, 'k'), ownerOnly(), "holds 31 bytes; at least 32 are needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file(c.name), c.content, c.sddl);
        const SecretLoad load = loadSecretFile(dir.file(c.name));
        if (*c.error == '\0') {
            ASSERT_NE(load.secret, nullptr) << load.error;
            EXPECT_EQ(load.secret->size(), 32u);
        } else {
            EXPECT_EQ(load.secret, nullptr);
            EXPECT_NE(load.error.find(c.error), std::string::npos) << load.error;
            EXPECT_EQ(load.error.find(c.content), std::string::npos) << "the key's bytes are never shown";
        }
    }
    EXPECT_NE(loadSecretFile(dir.file("missing")).error.find("cannot open"), std::string::npos);
    EXPECT_NE(loadSecretFile(dir.path()).error.find("not a regular file"), std::string::npos);
}

// Wine keeps a file's permissions as the POSIX mode bits: it cannot give
// a group of its own, or write access to everyone, to a file.
TEST(SockBridgeWindows, GrantsToAGroupOrWritesByOthersAreRefused) {
    if (underWine()) GTEST_SKIP() << "wine cannot grant a file to a group or let everyone write it";
    TempDir dir;
    writeFile(dir.file("users-read"), std::string(32, 'k'), ownerOnly() + L"(A;;FR;;;BU)");
    const SecretLoad secret = loadSecretFile(dir.file("users-read"));
    EXPECT_EQ(secret.secret, nullptr);
    EXPECT_NE(secret.error.find("accessible by group or others (an entry for S-1-5-32-545)"), std::string::npos)
        << secret.error;
    writeFile(dir.file("open.conf"), "port = 1\n", ownerOnly() + L"(A;;FA;;;WD)");
    const ConfigLoad open = loadConfigFile(dir.file("open.conf"), true);
    EXPECT_FALSE(open.config);
    EXPECT_NE(open.error.find("writable by group or others"), std::string::npos) << open.error;
}

TEST(SockBridgeWindows, AConfigurationOthersMayReadIsTakenWithWindowsPaths) {
    TempDir dir;
    writeFile(dir.file("read.conf"), "port = 1\nsecret = C:\\keys\\s\nport_file = here\n", ownerOnly() + L"(A;;FR;;;WD)");
    const ConfigLoad readable = loadConfigFile(dir.file("read.conf"), true);
    ASSERT_TRUE(readable.config) << readable.error;
    EXPECT_EQ(readable.config->port, 1);
    EXPECT_EQ(readable.config->secretPath, "C:\\keys\\s");  // absolute: taken as it is
    EXPECT_EQ(readable.config->portFile, dir.path() + "/here");  // relative: from the file's folder
}

// Where a path written in the configuration leads, read from its folder.
TEST(SockBridgeWindows, PathsInTheConfigurationAreReadAsWindowsReadsThem) {
    struct Case {
        const char* folder;
        const char* written;
        const char* taken;
    } cases[] = {
        {"C:\\cfg", "D:\\keys\\s", "D:\\keys\\s"},
        {"C:\\cfg", "\\\\vault\\keys\\s", "\\\\vault\\keys\\s"},
        {"C:\\cfg", "keys\\s", "C:\\cfg/keys\\s"},
        // From the root of the folder's drive, or of its share.
        {"C:\\cfg", "\\keys\\s", "C:\\keys\\s"},
        {"E:/cfg", "/keys/s", "E:/keys/s"},
        {"\\\\server\\share\\cfg", "\\keys\\s", "\\\\server\\share\\keys\\s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.written);
        const ConfigLoad load = parseConfig(std::string("secret = ") + c.written, c.folder, "c");
        ASSERT_TRUE(load.config) << load.error;
        EXPECT_EQ(load.config->secretPath, c.taken);
    }
}

// The port file is written through a temporary file whose name nobody can
// foresee: files planted under names made of the process id and a count
// (another local user can plant them beside a shared port file) neither
// block it nor are touched.
TEST(SockBridgeWindows, APortFileIsWrittenWhateverFilesArePlantedBesideIt) {
    TempDir dir;
    const std::string port = dir.file("port");
    const std::string pid = std::to_string(GetCurrentProcessId());
    std::vector<std::string> planted;
    for (int n = 0; n < 16; ++n) {
        planted.push_back(port + "." + pid + "-" + std::to_string(n) + ".tmp");
        writeFile(planted.back(), "planted", L"");
    }
    planted.push_back(port + ".tmp");
    writeFile(planted.back(), "planted", L"");
    for (const char* content : {"47001\n", "47002\n"}) {
        const veltro::os::Status written = replaceFileContent(port, content);
        ASSERT_TRUE(written) << written.reason();
        EXPECT_EQ(readFile(port), content);
    }
    for (const std::string& file : planted) EXPECT_EQ(readFile(file), "planted") << file;
    // Nothing of ours is left beside them.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(veltro::os::widen(dir.path()))) ++files;
    EXPECT_EQ(files, planted.size() + 1);
}

// What the library does through its factory is checked with the channel
// tests; here that the DLL exports its two functions and nothing of its
// insides.
TEST(SockBridgeWindows, BuiltLibraryExportsTheFactoryAndTheFiguresAlone) {
    HMODULE library = LoadLibraryW(veltro::os::widen(binDir() + "/../lib/SockBridge.dll").c_str());
    ASSERT_NE(library, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(library, "CreateInstance"), nullptr);
    EXPECT_NE(GetProcAddress(library, "ChannelFigures"), nullptr);
    EXPECT_EQ(GetProcAddress(library, "_ZN20VeltroVirtualChannel10sockbridge10SockBridge5StartEv"), nullptr);
    FreeLibrary(library);
}
