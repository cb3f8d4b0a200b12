// What the commands of veltro-client share: error output, the stop signals,
// deadlines, the session, and a queue of notifications or messages that the
// client library's threads fill and the command's thread empties.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltro::client {
class InfoChannel;
}

namespace veltro::tool {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// An INFO message's fields, the key first.
using Fields = std::vector<std::string>;

// A client asks the agent again when an answer has not come within this: the
// request may have been answered before the client attached, and asking
// sooner only brings the same answer twice.
inline constexpr Milliseconds kAskAgainEvery{3000};

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "veltro-client <command>: <text>" on standard error.
void setCommandName(const std::string& name);
void error(const std::string& text);
void note(const std::string& text);

// SIGINT, SIGTERM and SIGHUP ask the running command to stop; SIGPIPE is
// ignored, so that a closed output is an error of the write.
void installStopSignals();
bool stopRequested();
int stopSignal();
// Sleeps for `duration`, or less when a stop is requested.
void pause(Milliseconds duration);

// The session named objects live in: VELTRO_SESSION, or "0".
std::string sessionName();
// Empty when the session name is usable, otherwise why not.
std::string sessionProblem();

// The client name of every named object; checked against the known ones.
bool isKnownClientName(const std::string& name);
uint32_t clientTypeOf(const std::string& name);

// "no agent of client Parlox runs in session 0; ..." when none runs, with the
// hint to launch one; the agent's process id otherwise (0 after the error).
uint32_t requireAgent(const std::string& clientName);

// True while the process exists and has not ended (a zombie has ended).
bool processAlive(pid_t pid);

// The folder of this program.
std::string programFolder();

// strerror's text for an errno value.
std::string errnoText(int number);
// The time `milliseconds` from now; no limit for 0.
Clock::time_point deadlineAfter(uint32_t milliseconds);
// True when `info` attached to the agent's INFO regions; otherwise says so.
bool attachInfo(const std::unique_ptr<client::InfoChannel>& info, const std::string& clientName);

// A size in bytes for people: "1536 bytes (1.5 KiB)".
std::string bytesText(uint64_t bytes);
// "1 message", "2 messages".
std::string countText(uint64_t count, const std::string& noun);
// Seconds with three decimals.
std::string secondsText(Clock::duration duration);

// A queue filled by the library's threads and emptied by the command.
template <typename T>
class Inbox {
public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    // Waits at most until `until` (and never past a stop request) for the
    // next item.
    std::optional<T> next(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!items_.empty()) {
                T item = std::move(items_.front());
                items_.pop_front();
                return item;
            }
            const auto now = Clock::now();
            if (now >= until || stopRequested()) return std::nullopt;
            // Short slices: a stop signal cannot wake the condition.
            ready_.wait_for(lock, std::min<Clock::duration>(until - now, Milliseconds(50)));
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

}  // namespace veltro::tool
