// The Windows side of the interoperability test, run under wine by the Linux
// test (test_interop.cpp), which plays the other side:
//
//   interop_side <work folder> <application-data folder>
//
// It launches the Windows agent as a launcher does (start event first, then
// the agent with its three fields; the channel library in the given
// application-data folder) and is that agent's client: it writes the up
// stream's messages and reads the down stream's, taking turns with the Linux
// side through marker files in the work folder (InteropPlan.h). At the end it
// sets the agent's shutdown event and waits for the agent to end.
//
// Exit codes: 0 all went as planned, 2 wrong arguments, 3 to 9 the step that
// failed (also written to the log and to the result file).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "InteropPlan.h"
#include "tests/support/TestSupport.h"
#include "tools/toolkit/Toolkit.h"
#include "veltro/os/NamedObjects.h"

using namespace veltro::test;
using namespace veltro::test::interop;
using veltro::client::AgentObject;
using Fields = std::vector<std::string>;

namespace {

constexpr auto kStep = std::chrono::seconds(60);

class Side {
public:
    explicit Side(std::string work) : work_(std::move(work)), log_(file(kWindowsLog), std::ios::app) {}

    std::string file(const std::string& name) const { return work_ + "\\" + name; }

    void say(const std::string& text) {
        log_ << text << std::endl;
    }

    void mark(const std::string& name, const std::string& content = "1") {
        std::ofstream(file(name) + ".tmp", std::ios::binary) << content;
        std::filesystem::rename(file(name) + ".tmp", file(name));
        say("marked " + name);
    }

    bool waitMark(const std::string& name) {
        say("waiting for " + name);
        return waitUntil([&] { return std::filesystem::exists(file(name)); }, kStep);
    }

    int fail(int code, const std::string& why) {
        say("failed: " + why);
        mark(kWindowsResult, why);
        return code;
    }

    void notified(const Fields& fields) {
        std::lock_guard lock(mutex_);
        notifications_.push_back(fields);
        changed_.notify_all();
    }

    // Waits for a notification whose first fields are `wanted`.
    bool waitNotification(const Fields& wanted, const std::function<void()>& ask = {}) {
        const auto end = std::chrono::steady_clock::now() + kStep;
        std::unique_lock lock(mutex_);
        for (;;) {
            for (const Fields& fields : notifications_) {
                if (fields.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), fields.begin())) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            if (ask) {
                lock.unlock();
                ask();
                lock.lock();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(200));
        }
    }

private:
    std::string work_;
    std::ofstream log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Fields> notifications_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Side side(argv[1]);
    const std::string appData = argv[2];

    // The launcher's part.
    veltro::os::Event start =
        veltro::os::Event::createOrOpen(veltro::client::agentObjectName(AgentObject::StartEvent, kClientName), true,
                                        false);
    std::filesystem::create_directories(side.file("logs"));
    ChildProcess agent(binDir() + "/veltroruvevuri", {side.file("logs") + "|" + kClientName + "|TCPSocket"},
                       {{"LOCALAPPDATA", appData}});
    if (!agent.started()) return side.fail(3, "the agent did not start");
    if (start.wait(60000) != veltro::os::WaitResult::Signaled) return side.fail(3, "no start event from the agent");
    side.say("agent started, process id " + std::to_string(agent.pid()));

    // Connected to the Linux peer: the agent knows the peer's version.
    veltro::client::InfoChannel info(kClientName, [&](const Fields& fields) { side.notified(fields); });
    if (!info.valid()) return side.fail(4, "the INFO regions are missing");
    if (!side.waitNotification({"ChannelVersion"}, [&] { info.requestPeerVersion(); })) {
        return side.fail(4, "the agent never connected to its peer");
    }
    side.mark(kWindowsConnected);

    // Up: Windows to Linux, once the Linux side reads.
    if (!side.waitMark(kLinuxReading)) return side.fail(5, "the Linux side never started reading");
    if (!info.openStream(kUpStream, kRegionSize)) return side.fail(5, "OpenStream was not taken");
    if (!side.waitNotification({"StreamUp", std::string(kUpStream) + " WRITE"})) {
        return side.fail(5, "the up stream never came up");
    }
    veltro::client::StreamWriter writer(kUpStream, kRegionSize);
    if (!writer.valid()) return side.fail(6, "no writer for the up stream");
    const std::vector<std::uint32_t> sizes = messageSizes();
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        if (!writer.write(message(0, i, sizes[i]))) return side.fail(6, "message " + std::to_string(i) + " not taken");
    }
    side.mark(kWindowsSent);

    // Down: Linux to Windows.
    std::mutex receivedMutex;
    std::vector<std::string> received;
    veltro::client::StreamReader reader(kDownStream, kRegionSize, [&](const std::string& m) {
        std::lock_guard lock(receivedMutex);
        received.push_back(m);
    });
    if (!reader.valid()) return side.fail(7, "no reader for the down stream");
    if (!info.createStream(kDownStream, kRegionSize)) return side.fail(7, "CreateStream was not taken");
    if (!side.waitNotification({"StreamUp", std::string(kDownStream) + " READ"})) {
        return side.fail(7, "the down stream never came up");
    }
    side.mark(kWindowsReading);
    const auto count = [&] {
        std::lock_guard lock(receivedMutex);
        return received.size();
    };
    if (!waitUntil([&] { return count() >= sizes.size(); }, kStep)) {
        return side.fail(8, "the down stream brought " + std::to_string(count()) + " of " +
                                std::to_string(sizes.size()) + " messages");
    }
    {
        std::lock_guard lock(receivedMutex);
        if (received.size() != sizes.size()) return side.fail(8, "more down messages than sent");
        for (std::uint32_t i = 0; i < sizes.size(); ++i) {
            if (received[i] != message(1, i, sizes[i])) {
                return side.fail(8, "down message " + std::to_string(i) + " differs (" +
                                        std::to_string(received[i].size()) + " bytes)");
            }
        }
    }

    // The end, as the launcher asks for it.
    veltro::os::Event shutdown =
        veltro::os::Event::createOrOpen(veltro::client::agentObjectName(AgentObject::ShutdownEvent, kClientName), true,
                                        false);
    shutdown.set();
    const auto exitCode = agent.waitExit(std::chrono::milliseconds(30000));
    if (exitCode != 0) {
        return side.fail(9, exitCode ? "the agent ended with " + std::to_string(*exitCode) : "the agent did not end");
    }
    side.mark(kWindowsResult, "ok");
    return 0;
}
