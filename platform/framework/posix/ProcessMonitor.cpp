// The process monitor of the POSIX flavour: one thread that sleeps in poll()
// on a process descriptor (pidfd) per watched process, which the kernel makes
// readable when that very process ends, and on an eventfd that wakes it for
// new watches and for shut-down. Nothing is polled on a timer.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ZEDUzirevizuVovuvi/ProcessMonitor.h"
#include "veltro/os/Handle.h"

namespace ZEDUzirevizuVovuvi {

class ProcessMonitor::Impl {
public:
    explicit Impl(ExitCallback onExit)
        : onExit_(std::move(onExit)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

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
            veltro::os::Handle process(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
            if (process) {
                watched_.emplace(pid, std::move(process));
            } else if (errno == ESRCH) {
                endedBeforeWatch_.insert(pid);  // already gone: report it
            } else {
                return false;
            }
        }
        wake();
        return true;
    }

private:
    void wake() {
        uint64_t one = 1;
        ssize_t ignored = write(wake_.get(), &one, sizeof(one));
        (void)ignored;
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<uint32_t> pids;
        for (;;) {
            std::set<uint32_t> ended;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                // Collect what the last poll reported.
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                        ended.insert(pids[i]);
                        watched_.erase(pids[i]);
                    }
                }
                ended.merge(endedBeforeWatch_);
                endedBeforeWatch_.clear();
                fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
                pids.assign(1, 0);
                for (const auto& [pid, fd] : watched_) {
                    fds.push_back(pollfd{fd.get(), POLLIN, 0});
                    pids.push_back(pid);
                }
            }
            if (!ended.empty()) {
                onExit_(ended);
                continue;  // look at the stop flag and new watches first
            }
            while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
            }
            if ((fds[0].revents & POLLIN) != 0) {
                uint64_t count = 0;
                ssize_t ignored = read(wake_.get(), &count, sizeof(count));
                (void)ignored;
            }
        }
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
