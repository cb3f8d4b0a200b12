// Helpers shared by the tests: temporary folders, waiting on conditions with
// deadlines, capturing log lines, and child processes of the project's own
// binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VirtualChannelLogger.h"

namespace veltro::test {

using namespace std::chrono_literals;

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls `condition` every few milliseconds until it holds or `deadline` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 5000ms);

std::string readFile(const std::string& path);

// Routes the process's log into a file in its own folder and keeps every line
// (logger, level, function and message) for the test to look at.
class LogCapture : public Nyx::nyxlogger::LogObserver {
public:
    struct Line {
        std::string logger;
        int level;
        std::string function;
        std::string message;
    };

    explicit LogCapture(int level = Nyx::nyxlogger::LOG_TRACE);
    ~LogCapture() override;

    void onLogLine(const Nyx::nyxlogger::LogRecord& record) override;
    std::vector<Line> lines() const;
    // Lines whose message contains `text`.
    std::size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Lines at `level` whose message is exactly `text`.
    std::size_t countExact(int level, const std::string& text) const;
    bool waitFor(const std::string& text, std::chrono::milliseconds deadline = 5000ms) const;
    void clear();

private:
    TempDir dir_;
    int previousLevel_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// The folder of the project's binaries.
std::string binDir();

// A child process running one of the project's binaries (or any program),
// ended and reaped on destruction.
class ChildProcess {
public:
    // `env` entries are added to (or replace in) the current environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, const std::string& stdoutFile = {},
                 const std::string& stderrFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // The exit code, or -signal when it was killed; empty when still running
    // at the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds deadline = 10000ms);
    void kill(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace veltro::test
