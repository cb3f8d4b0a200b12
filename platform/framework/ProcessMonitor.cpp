// The process monitor: one thread that sleeps in the seam's ProcessWatch on a
// hold per watched process, which the system makes ready when that very
// process ends, and is woken for new watches and for shut-down. It reports
// the ended processes, and those already gone when they were to be watched,
// to the callback in batches.
#include "ZEDUzirevizuVovuvi/ProcessMonitor.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "veltro/os/Handle.h"
#include "veltro/os/ProcessWatch.h"

namespace ZEDUzirevizuVovuvi {

using veltro::os::ProcessWatch;

class ProcessMonitor::Impl {
public:
    explicit Impl(ExitCallback onExit) : onExit_(std::move(onExit)), thread_([this] { run(); }) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        watch_.wake();
        thread_.join();
    }

    bool monitorProcess(uint32_t pid) {
        if (pid == 0) return false;
        {
            std::lock_guard lock(mutex_);
            if (watched_.count(pid) != 0) return true;
            if (watched_.size() + endedBeforeWatch_.size() >= ProcessMonitor::kMaxWatched) return false;
            veltro::os::Handle process;
            switch (ProcessWatch::open(pid, process)) {
            case ProcessWatch::Opened::Watching: watched_.emplace(pid, std::move(process)); break;
            case ProcessWatch::Opened::Gone: endedBeforeWatch_.insert(pid); break;  // report it
            case ProcessWatch::Opened::Failed: return false;
            }
        }
        watch_.wake();
        return true;
    }

private:
    void run() {
        for (;;) {
            std::set<uint32_t> ended;
            std::vector<veltro::os::Handle::Native> processes;
            std::vector<uint32_t> pids;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                ended.merge(endedBeforeWatch_);
                endedBeforeWatch_.clear();
                for (const auto& [pid, process] : watched_) {
                    processes.push_back(process.get());
                    pids.push_back(pid);
                }
            }
            if (!ended.empty()) {
                onExit_(ended);
                continue;  // look at the stop flag and new watches first
            }
            // Only this thread erases from watched_: the holds stay open
            // while it waits on them.
            const std::vector<std::size_t> done = watch_.wait(processes);
            std::lock_guard lock(mutex_);
            for (const std::size_t i : done) {
                endedBeforeWatch_.insert(pids[i]);
                watched_.erase(pids[i]);
            }
        }
    }

    ExitCallback onExit_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::map<uint32_t, veltro::os::Handle> watched_;
    std::set<uint32_t> endedBeforeWatch_;
    ProcessWatch watch_;
    std::thread thread_;
};

ProcessMonitor::ProcessMonitor(ExitCallback onExit) : impl_(std::make_unique<Impl>(std::move(onExit))) {}
ProcessMonitor::~ProcessMonitor() = default;
bool ProcessMonitor::monitorProcess(uint32_t pid) { return impl_->monitorProcess(pid); }

}  // namespace ZEDUzirevizuVovuvi
