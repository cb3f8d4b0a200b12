// Interoperability: the Windows agent under wine and a Linux peer agent,
// joined by SockBridge over loopback, connect and move data both ways. This
// process is the Linux side (the peer agent as a child process and its
// client through the client library); interop_side.exe under wine is the
// Windows side (it launches the Windows agent and is its client). The two take
// turns through marker files (InteropPlan.h).
//
// Needs the Windows build: VELTRO_WINDOWS_BIN_DIR names its bin folder
// (veltroruvevuri.exe, interop_side.exe, the logging DLL; SockBridge.dll lies
// in ../lib). Wine is VELTRO_WINE (default /usr/bin/wine), in the WINEPREFIX
// of the run. Without VELTRO_WINDOWS_BIN_DIR the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "InteropPlan.h"
#include "tests/support/TestSupport.h"
#include "tools/toolkit/Toolkit.h"
#include "veltro/os/NamedObjects.h"

using namespace veltro::test;
using namespace veltro::test::interop;
using veltro::client::AgentObject;
using Fields = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

constexpr auto kStep = std::chrono::milliseconds(60000);

// The same folder as wine's programs name it.
std::string windowsPath(const std::string& path) {
    std::string result = "Z:" + path;
    for (char& c : result) {
        if (c == '/') c = '\\';
    }
    return result;
}

void writePrivate(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
}

// A channel library installed with its configuration and the shared secret.
void installBridge(const std::string& appData, const std::string& library, const std::string& config,
                   const std::string& secret) {
    fs::create_directories(appData + "/SockBridge");
    ::chmod(appData.c_str(), 0700);
    ::chmod((appData + "/SockBridge").c_str(), 0700);
    fs::copy_file(library, appData + "/SockBridge/" + fs::path(library).filename().string());
    writePrivate(appData + "/SockBridge/SockBridge.conf", config);
    writePrivate(appData + "/SockBridge/SockBridge.secret", secret);
}

class Notifications {
public:
    void add(const Fields& fields) {
        std::lock_guard lock(mutex_);
        all_.push_back(fields);
    }
    bool waitFor(const Fields& wanted) {
        return waitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                for (const Fields& fields : all_) {
                    if (fields.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), fields.begin())) {
                        return true;
                    }
                }
                return false;
            },
            kStep);
    }

private:
    std::mutex mutex_;
    std::vector<Fields> all_;
};

class Inbox {
public:
    void add(const std::string& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace

TEST(Interop, WindowsAgentUnderWineAndLinuxPeerMoveDataBothWays) {
    const char* windowsBin = std::getenv("VELTRO_WINDOWS_BIN_DIR");
    if (windowsBin == nullptr || *windowsBin == '\0') {
        GTEST_SKIP() << "VELTRO_WINDOWS_BIN_DIR is not set: no Windows build to run under wine";
    }
    const char* wineVariable = std::getenv("VELTRO_WINE");
    const std::string wine = wineVariable != nullptr && *wineVariable != '\0' ? wineVariable : "/usr/bin/wine";
    TempDir work;
    std::random_device random;
    std::string secret(32, '\0');
    for (char& c : secret) c = static_cast<char>(random() & 0xff);
    const std::size_t messages = messageSizes().size();

    // The Linux peer agent listens on a free port.
    const std::string linuxApp = work.file("linux-app");
    installBridge(linuxApp, VELTRO_SOCKBRIDGE_LIBRARY,
                  "mode = listen\naddress = 127.0.0.1\nport = 0\nport_file = " + work.file("linux-port") + "\n", secret);
    fs::create_directories(work.file("linux-logs"));
    veltro::os::Event linuxStart =
        veltro::os::Event::createOrOpen(veltro::client::agentObjectName(AgentObject::StartEvent, kClientName), true,
                                        false);
    ChildProcess linuxAgent(binDir() + "/veltroruvevuri",
                            {work.file("linux-logs") + "|" + kClientName + "|TCPSocket"}, {{"XDG_DATA_HOME", linuxApp}});
    ASSERT_EQ(linuxStart.wait(60000), veltro::os::WaitResult::Signaled);
    ASSERT_TRUE(waitUntil([&] { return !readFile(work.file("linux-port")).empty(); }, kStep));
    const int port = std::stoi(readFile(work.file("linux-port")));
    Notifications linuxInfo;
    veltro::client::InfoChannel info(kClientName, [&](const Fields& fields) { linuxInfo.add(fields); });
    ASSERT_TRUE(info.valid());

    // The Windows side connects to it.
    const std::string windowsApp = work.file("windows-app");
    installBridge(windowsApp, std::string(windowsBin) + "/../lib/SockBridge.dll",
                  "mode = connect\naddress = 127.0.0.1\nport = " + std::to_string(port) + "\n", secret);
    ChildProcess windows(wine, {std::string(windowsBin) + "/interop_side.exe", windowsPath(work.path()),
                                windowsPath(windowsApp)},
                         {{"WINEDEBUG", "-all"}}, work.file("wine.out"), work.file("wine.err"));
    const auto marked = [&](const char* name) {
        return waitUntil([&] { return fs::exists(work.file(name)); }, kStep);
    };
    const auto sides = [&] {
        return "--- Windows side:\n" + readFile(work.file(kWindowsLog)) + readFile(work.file("wine.err")) +
               "--- Windows agent:\n" + readFile(work.file("logs/VirtualChannel.log")) +
               "--- Linux agent:\n" + readFile(work.file("linux-logs/VirtualChannel.log"));
    };
    ASSERT_TRUE(marked(kWindowsConnected)) << sides();

    // Windows to Linux.
    Inbox up;
    veltro::client::StreamReader reader(kUpStream, kRegionSize, [&](const std::string& m) { up.add(m); });
    ASSERT_TRUE(reader.valid());
    ASSERT_TRUE(info.createStream(kUpStream, kRegionSize));
    ASSERT_TRUE(linuxInfo.waitFor({"StreamUp", std::string(kUpStream) + " READ"})) << sides();
    std::ofstream(work.file(kLinuxReading)) << "1";
    ASSERT_TRUE(waitUntil([&] { return up.all().size() >= messages; }, kStep))
        << up.all().size() << " of " << messages << " messages\n" << sides();
    const std::vector<std::string> received = up.all();
    ASSERT_EQ(received.size(), messages);
    for (std::uint32_t i = 0; i < messages; ++i) {
        EXPECT_TRUE(received[i] == message(0, i, messageSizes()[i])) << "up message " << i << ", " << received[i].size()
                                                                    << " bytes";
    }

    // Linux to Windows.
    ASSERT_TRUE(marked(kWindowsReading)) << sides();
    ASSERT_TRUE(info.openStream(kDownStream, kRegionSize));
    ASSERT_TRUE(linuxInfo.waitFor({"StreamUp", std::string(kDownStream) + " WRITE"})) << sides();
    veltro::client::StreamWriter writer(kDownStream, kRegionSize);
    ASSERT_TRUE(writer.valid());
    for (std::uint32_t i = 0; i < messages; ++i) ASSERT_TRUE(writer.write(message(1, i, messageSizes()[i]))) << i;

    // The Windows side checks what it got, ends its agent and itself.
    ASSERT_TRUE(marked(kWindowsResult)) << sides();
    EXPECT_EQ(readFile(work.file(kWindowsResult)), "ok") << sides();
    EXPECT_EQ(windows.waitExit(kStep), 0) << sides();

    veltro::os::Event shutdown =
        veltro::os::Event::createOrOpen(veltro::client::agentObjectName(AgentObject::ShutdownEvent, kClientName), true,
                                        false);
    shutdown.set();
    EXPECT_EQ(linuxAgent.waitExit(kStep), 0);
}
