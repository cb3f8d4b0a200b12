// Helpers of the shared-memory tests: a collecting observer, the peer process
// and a fixture with a region name, a log capture and a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "src/SharedMemory/src/SharedMemoryBase.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "tests/support/TestSupport.h"

namespace shmtest {

using namespace std::chrono_literals;
using veltro::test::ChildProcess;
using veltro::test::LogCapture;
using veltro::test::TempDir;
using veltro::test::waitUntil;

// Keeps every message it is told of.
class Collector : public SharedMemoryObserverI {
public:
    void onNewMessageReceived(std::string message, SharedMemoryI* /*source*/) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds deadline = 10000ms) const {
        return waitUntil([&] { return count() >= n; }, deadline);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// While it lives, the process's readers take one message per exchange, as a
// reader of another make does, and its writers write chunks only: for looking
// at the bytes of the plain exchange.
struct NoBatches {
    NoBatches() { SharedMemoryBase::SetBatching(false); }
    ~NoBatches() { SharedMemoryBase::SetBatching(true); }
    NoBatches(const NoBatches&) = delete;
    NoBatches& operator=(const NoBatches&) = delete;
};

class ShmTest : public ::testing::Test {
protected:
    ShmTest() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = info != nullptr ? info->name() : "t";
        for (char& c : test) {
            if (c == '/') c = '_';
        }
        region = "shm_" + test + "_" + std::to_string(counter()++);
    }

    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    // Starts sm_peer COMMAND with name=<region> and the given key=values; when
    // `ready` is set, waits until the peer has made that file.
    std::unique_ptr<ChildProcess> peer(const std::string& command, std::vector<std::string> args,
                                       const std::string& ready = {}) {
        std::vector<std::string> all{command};
        bool named = false;
        for (const auto& a : args) named = named || a.rfind("name=", 0) == 0;
        if (!named) all.push_back("name=" + region);
        all.insert(all.end(), args.begin(), args.end());
        if (!ready.empty()) all.push_back("ready=" + ready);
        auto child = std::make_unique<ChildProcess>(veltro::test::binDir() + "/sm_peer", all);
        EXPECT_TRUE(child->started());
        if (!ready.empty()) {
            EXPECT_TRUE(waitUntil([&] { return fileExists(ready); }, 10000ms)) << "peer " << command << " not ready";
        }
        return child;
    }

    static std::string join(const std::vector<uint32_t>& sizes) {
        std::string text;
        for (auto s : sizes) text += (text.empty() ? "" : ",") + std::to_string(s);
        return text;
    }

    TempDir dir;
    LogCapture log;
    std::string region;
};

}  // namespace shmtest
