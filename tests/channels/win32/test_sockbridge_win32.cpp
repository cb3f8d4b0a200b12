// SockBridge on Windows: nonces from CNG, the secret's and the configuration's
// access checks on the system's access lists, two channel objects over
// Winsock on loopback, and the built DLL's CreateInstance.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "Config.h"
#include "Handshake.h"
#include "Secret.h"
#include "SockBridge.h"
#include "TestSupport.h"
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

class Recorder : public VeltroVirtualChannel::Observer {
public:
    void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(data, data + size);
    }
    void OnVirtualChannelAvailabilityChange(bool available) override {
        std::lock_guard lock(mutex_);
        available_ = available;
    }
    void OnVirtualChannelShutdown() override {}
    std::vector<Bytes> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool available() {
        std::lock_guard lock(mutex_);
        return available_;
    }

private:
    std::mutex mutex_;
    std::vector<Bytes> messages_;
    bool available_ = false;
};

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

TEST(SockBridgeWindows, TwoChannelsCarryWholeMessagesBothWaysInOrder) {
    LogCapture log;
    TempDir dir;
    writeFile(dir.file("secret"), std::string(32, 's'), ownerOnly());
    writeFile(dir.file("listen.conf"), "port = 0\nsecret = secret\nport_file = port\n", ownerOnly());
    Recorder atListener;
    auto listener = std::make_unique<SockBridge>(dir.file("listen.conf"));
    listener->AddObserver(&atListener);
    ASSERT_TRUE(listener->Start()) << log.lines().back().message;
    ASSERT_TRUE(waitUntil([&] { return !readFile(dir.file("port")).empty(); }));
    writeFile(dir.file("connect.conf"),
              "mode = connect\nport = " + readFile(dir.file("port")) + "secret = secret\n", ownerOnly());
    Recorder atConnector;
    auto connector = std::make_unique<SockBridge>(dir.file("connect.conf"));
    connector->AddObserver(&atConnector);
    ASSERT_TRUE(connector->Start());
    ASSERT_TRUE(waitUntil([&] { return atListener.available() && atConnector.available(); }, 20000ms));

    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t size = i == 1 ? 5 * 1024 * 1024 + 3 : i == 2 ? 0 : 10 + i % 70;
        Bytes message(size);
        for (std::size_t k = 0; k < size; ++k) message[k] = static_cast<std::uint8_t>(i * 31 + k);
        sent.push_back(message);
    }
    for (const Bytes& message : sent) {
        connector->SendData(message.data(), static_cast<uint32_t>(message.size()), false);
        listener->SendData(message.data(), static_cast<uint32_t>(message.size()), false);
    }
    ASSERT_TRUE(waitUntil([&] { return atListener.messages().size() >= sent.size(); }, 30000ms));
    ASSERT_TRUE(waitUntil([&] { return atConnector.messages().size() >= sent.size(); }, 30000ms));
    EXPECT_TRUE(atListener.messages() == sent);
    EXPECT_TRUE(atConnector.messages() == sent);

    connector.reset();
    EXPECT_TRUE(waitUntil([&] { return !atListener.available(); }, 10000ms));
    listener.reset();
}

TEST(SockBridgeWindows, BuiltLibraryExportsTheFactoryAlone) {
    LogCapture log;
    TempDir dir;
    HMODULE library = LoadLibraryW(veltro::os::widen(binDir() + "/../lib/SockBridge.dll").c_str());
    ASSERT_NE(library, nullptr) << GetLastError();
    auto create = reinterpret_cast<VeltroVirtualChannel::VirtualChannel* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(library, "CreateInstance")));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(GetProcAddress(library, "_ZN20VeltroVirtualChannel10sockbridge10SockBridge5StartEv"), nullptr);

    writeFile(dir.file("secret"), std::string(40, 'x'), ownerOnly());
    writeFile(dir.file("lib.conf"), "port = 0\nsecret = secret\nport_file = lib.port\n", ownerOnly());
    setEnvironment("VELTRO_SOCKBRIDGE_CONFIG", dir.file("lib.conf"));
    {
        std::unique_ptr<VeltroVirtualChannel::VirtualChannel> channel(create());
        unsetEnvironment("VELTRO_SOCKBRIDGE_CONFIG");
        ASSERT_NE(channel, nullptr);
        EXPECT_TRUE(waitUntil([&] { return !readFile(dir.file("lib.port")).empty(); }));
    }
    FreeLibrary(library);
}
