// The process monitor of the Win32 flavour: one thread that sleeps in
// WaitForMultipleObjects on a handle per watched process, which the kernel
// signals when that very process ends, and on an event that wakes it for new
// watches and for shut-down. Nothing is polled on a timer while at most 63
// processes are watched; beyond that (a wait takes 64 handles) the thread
// waits on 63 of them at a time and moves on to the next 63 every 100 ms.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ZEDUzirevizuVovuvi/ProcessMonitor.h"
#include "veltro/os/Handle.h"

namespace ZEDUzirevizuVovuvi {

namespace {

constexpr std::size_t kProcessesPerWait = MAXIMUM_WAIT_OBJECTS - 1;
constexpr DWORD kRotationMs = 100;

}  // namespace

class ProcessMonitor::Impl {
public:
    explicit Impl(ExitCallback onExit)
        : onExit_(std::move(onExit)), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), thread_([this] { run(); }) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }

    bool monitorProcess(uint32_t pid) {
        if (pid == 0) return false;
        {
            std::lock_guard lock(mutex_);
            if (watched_.count(pid) != 0) return true;
            if (watched_.size() + endedBeforeWatch_.size() >= ProcessMonitor::kMaxWatched) return false;
            // The handle holds on to this very process: an id reused later
            // belongs to another process and another handle.
            veltro::os::Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
            if (process) {
                watched_.emplace(pid, std::move(process));
            } else if (GetLastError() == ERROR_INVALID_PARAMETER) {
                endedBeforeWatch_.insert(pid);  // no such process: report it
            } else {
                return false;
            }
        }
        wake();
        return true;
    }

private:
    void wake() {
        if (wake_) SetEvent(wake_.get());
    }

    void run() {
        std::size_t window = 0;  // first watched process of this round's wait
        for (;;) {
            std::set<uint32_t> ended;
            std::vector<HANDLE> handles;
            std::vector<uint32_t> pids;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                ended.merge(endedBeforeWatch_);
                endedBeforeWatch_.clear();
                handles.push_back(wake_.get());
                pids.push_back(0);
                if (window >= watched_.size()) window = 0;
                auto it = watched_.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(window));
                for (; it != watched_.end() && pids.size() <= kProcessesPerWait; ++it) {
                    handles.push_back(it->second.get());
                    pids.push_back(it->first);
                }
            }
            if (!ended.empty()) {
                onExit_(ended);
                continue;  // look at the stop flag and new watches first
            }
            const bool rotating = watchedCount() > kProcessesPerWait;
            const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                                        rotating ? kRotationMs : INFINITE);
            if (result == WAIT_TIMEOUT) {
                window += kProcessesPerWait;
                continue;
            }
            if (result == WAIT_FAILED) {
                Sleep(10);
                continue;
            }
            // The first signalled handle woke the wait; the others that have
            // ended by now go in the same report.
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < handles.size(); ++i) {
                if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
                    endedBeforeWatch_.insert(pids[i]);
                    watched_.erase(pids[i]);
                }
            }
        }
    }

    std::size_t watchedCount() {
        std::lock_guard lock(mutex_);
        return watched_.size();
    }

    ExitCallback onExit_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::map<uint32_t, veltro::os::Handle> watched_;
    std::set<uint32_t> endedBeforeWatch_;
    veltro::os::Handle wake_;
    std::thread thread_;
};

ProcessMonitor::ProcessMonitor(ExitCallback onExit) : impl_(std::make_unique<Impl>(std::move(onExit))) {}
ProcessMonitor::~ProcessMonitor() = default;
bool ProcessMonitor::monitorProcess(uint32_t pid) { return impl_->monitorProcess(pid); }

}  // namespace ZEDUzirevizuVovuvi
