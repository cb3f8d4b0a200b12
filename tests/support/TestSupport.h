// Helpers shared by the tests: temporary folders, waiting on conditions with
// deadlines, capturing log lines, and child processes of the project's own
// binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/contracts/VirtualChannelLogger.h"
#include "veltro/os/Child.h"

namespace veltro::test {

using namespace std::chrono_literals;

// A fresh folder in the system's temporary folder, removed with everything in
// it on destruction. file() joins with '/', which Windows takes as well.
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

// Writes `bytes` to `path`, replacing what is there, as a file that only this
// user may read or change: mode 0600 on POSIX, a protected access list that
// grants the user alone on Windows. False when it could not be written so.
bool writePrivateFile(const std::string& path, const std::string& bytes);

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

// A program of the project (tests/support/Sleeper.cpp) that sleeps for the
// seconds given as its one argument and exits with 0; "0" exits at once.
std::string sleeperProgram();

// Sets or removes a variable of this process's environment: getenv, the
// system's own calls and child processes all see the change.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

// The environment variable that names the user's local application-data
// folder: XDG_DATA_HOME here, LOCALAPPDATA on Windows.
const char* appDataVariable();

// The named objects left in this process's session (VELTRO_SESSION), or in
// the session given.
std::vector<std::string> objectsInSession();
std::vector<std::string> objectsInSession(const std::string& session);

// Removes what a session that is over leaves behind of its own (here the
// objects that nobody holds any more and then its folder when it is empty;
// nothing where the system keeps the objects).
void removeSessionLeftovers(const std::string& session);

// True once the process `pid` has ended (an unreaped zombie has ended too).
bool processEnded(uint32_t pid);

// A process that the test started indirectly (an agent launched by the client
// tool) is ended with the test process however that ends, a time-out's kill
// included, unless the test lets it go first (after it has ended). Direct
// children (ChildProcess) end with the test process anyway. Windows: nothing
// (the test run's wine server ends every process at its end).
void endWithTestProcess(uint32_t pid);
void letGo(uint32_t pid);
// Starts what ends them; called by the test main before any test runs, so
// that it holds none of the tests' objects.
void startProcessGuard();

#ifndef _WIN32
// Runs `body` in a forked child whose named objects live on a file system of
// only `bytes` bytes (a private tmpfs made the runtime folder), and returns
// its exit code, or 128 + the signal that ended it. -1 when the system lets
// the child make no such file system (the caller skips).
int runWithSmallSharedMemory(uint64_t bytes, const std::function<int()>& body);
#endif

// True when the test runs under wine, whose Windows API differs from the
// system's in places (tests that depend on such a place skip there, saying
// why).
bool underWine();

// A child process running one of the project's binaries (or any program),
// the seam's ChildProcess, ended and reaped on destruction. On
// POSIX it is killed when the test's thread that started it ends, so that a
// test that is killed leaves nothing running.
class ChildProcess {
public:
    // `env` entries are added to (or replace in) the current environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, const std::string& stdoutFile = {},
                 const std::string& stderrFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return process_ ? static_cast<pid_t>(process_.id()) : -1; }
    bool started() const { return static_cast<bool>(process_); }
    // The exit code, or -signal when it was killed; empty when still running
    // at the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds deadline = 10000ms);
    void kill(int signal);
    // Ends it at once, as SIGKILL does; waitExit then gives -9.
    void terminate();

private:
    veltro::os::Child process_;
};

}  // namespace veltro::test
