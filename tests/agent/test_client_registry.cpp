// The registry of local client processes and what its observers hear.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "src/virtualchannel/src/common/HvdClientInfoManager.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "tests/support/TestSupport.h"

using namespace VirtualChannelAgent;
using namespace veltro::test;

namespace {

// Turns each callback into one line of text, so a test checks content and order with a single
// vector comparison. The mutex lets a test poll while callbacks may still be arriving from another
// thread.
class Recorder : public HvdClientInfoObserver {
public:
    void OnAllHvdClientsExited() override { record("all"); }
    void OnHvdClientExited(uint32_t type) override { record("exited " + std::to_string(type)); }
    void OnHvdClientAdded(uint32_t type) override { record("added " + std::to_string(type)); }
    // Returns a copy, so the caller compares a snapshot without holding the lock.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void record(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

}  // namespace

TEST(ClientRegistry, RegistrationAndExitTable) {
    // Exits are reported here by hand, as the process monitor would, for two
    // live processes (the monitor reports an id without a process at once).
    ChildProcess one(sleeperProgram(), {"60"});
    ChildProcess two(sleeperProgram(), {"60"});
    const uint32_t p1 = static_cast<uint32_t>(one.pid());
    const uint32_t p2 = static_cast<uint32_t>(two.pid());
    struct Step {
        enum { Register, Exit } kind;
        uint32_t pid;
        // Read by Register steps only; Exit rows carry 0 because an exit names just the process.
        uint32_t type;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Events expected;
    };
    // In the takeover case p2 holds type 1 when p1 ends, so the exit is expected as type 0 and
    // without "all". In the last case the single exit of p1 is expected to give one "exited 1",
    // with neither "exited 3" nor "all".
    const Case cases[] = {
        {"same registration twice", {{Step::Register, p1, 1}, {Step::Register, p1, 1}}, {"added 1"}},
        {"type taken over by another process",
         {{Step::Register, p1, 1}, {Step::Register, p2, 1}, {Step::Exit, p1, 0}},
         {"added 1", "added 1", "exited 0"}},
        {"two types, both end",
         {{Step::Register, p1, 1}, {Step::Register, p2, 2}, {Step::Exit, p1, 0}, {Step::Exit, p2, 0}},
         {"added 1", "added 2", "exited 1", "exited 2", "all"}},
        {"one process under two types",
         {{Step::Register, p1, 1}, {Step::Register, p1, 3}, {Step::Exit, p1, 0}},
         {"added 1", "added 3", "exited 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new registry and recorder for each case keep entries from leaking into the next; the
        // two processes are shared.
        HvdClientInfoManager registry;
        Recorder recorder;
        registry.addObserver(&recorder);
        for (const auto& step : c.steps) {
            if (step.kind == Step::Register) registry.SetHVDClientInfo(step.pid, step.type);
            if (step.kind == Step::Exit) registry.onHvdClientProcessesExited({step.pid});
        }
        // There is no wait here: the table relies on observers being called before
        // SetHVDClientInfo and onHvdClientProcessesExited return.
        EXPECT_EQ(recorder.events(), c.expected);
        // The recorder is destroyed before the registry, so it has to be taken off first or the
        // registry would keep a dangling pointer.
        registry.removeObserver(&recorder);
    }
}

TEST(ClientRegistry, TheLastRealClientProcessEndingIsReported) {
    LogCapture log;
    HvdClientInfoManager registry;
    Recorder recorder;
    registry.addObserver(&recorder);
    ChildProcess first(sleeperProgram(), {"30"});
    ChildProcess second(sleeperProgram(), {"30"});
    registry.SetHVDClientInfo(static_cast<uint32_t>(first.pid()), 1);
    registry.SetHVDClientInfo(static_cast<uint32_t>(second.pid()), 2);
    EXPECT_TRUE(log.contains("Add hvd client info, client type: 2, pid: " + std::to_string(second.pid())));
    first.terminate();
    // Nothing reports the exit by hand here, so the registry has to notice it itself. Three events
    // are the two additions and the first exit; an "all" arriving too early would fail the
    // comparison below.
    ASSERT_TRUE(waitUntil([&] { return recorder.events().size() >= 3; }));
    EXPECT_EQ(recorder.events(), (Events{"added 1", "added 2", "exited 1"}));
    second.terminate();
    // Waits for five because "all" comes as a separate event after "exited 2".
    ASSERT_TRUE(waitUntil([&] { return recorder.events().size() >= 5; }));
    EXPECT_EQ(recorder.events(), (Events{"added 1", "added 2", "exited 1", "exited 2", "all"}));
    registry.removeObserver(&recorder);
}

// A client that registers many client types or process ids holds no more
// than the bound: one entry and one watched process each.
TEST(ClientRegistry, ClientTypesAndWatchedProcessesAreBounded) {
    LogCapture log;
    HvdClientInfoManager registry;
    Recorder recorder;
    registry.addObserver(&recorder);
    // The test's own process outlives the loop, so no exit event disturbs the count, and using one
    // pid means that only the number of types grows.
    const uint32_t self = ZEDUzirevizuVovuvi::ProcessUtils::getCurrentProcessId();
    // With the bound at 64, types 0 to 73 are tried: 0 to 63 are added and 64 to 73 give the ten
    // refusals. The log text spells out 64, so it must change with the bound.
    constexpr uint32_t kTypes = ZEDUzirevizuVovuvi::ProcessMonitor::kMaxWatched + 10;
    for (uint32_t type = 0; type < kTypes; ++type) registry.SetHVDClientInfo(self, type);
    EXPECT_EQ(recorder.events().size(), ZEDUzirevizuVovuvi::ProcessMonitor::kMaxWatched);
    EXPECT_EQ(log.count("Client info refused, 64 client types are registered"), 10u);
    // Processes of their own: sleepers, each watched until the bound.
    std::vector<std::unique_ptr<ChildProcess>> sleepers;
    // Declared after the sleepers, so it is destroyed while they still run. Its callback is empty
    // because only the results of monitorProcess count.
    ZEDUzirevizuVovuvi::ProcessMonitor monitor([](const std::set<uint32_t>&) {});
    std::size_t watched = 0;
    for (std::size_t i = 0; i < ZEDUzirevizuVovuvi::ProcessMonitor::kMaxWatched + 2; ++i) {
        sleepers.push_back(std::make_unique<ChildProcess>(sleeperProgram(), std::vector<std::string>{"60"}));
        // Each process stays in the vector, so earlier ones are still alive and watched when the
        // last two attempts go over the bound.
        if (monitor.monitorProcess(static_cast<uint32_t>(sleepers.back()->pid()))) ++watched;
    }
    EXPECT_EQ(watched, ZEDUzirevizuVovuvi::ProcessMonitor::kMaxWatched);
    registry.removeObserver(&recorder);
}
