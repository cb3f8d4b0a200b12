// The host's tests run the real agent as a child process, started the way a
// launching client starts it, and read its log file.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/contracts/SharedNames.h"
#include "tests/support/TestSupport.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

namespace veltro::test::host {

// The name of the agent's named object of that kind for `clientName`.
inline std::wstring agentObject(veltro::names::AgentObject kind, const std::wstring& clientName) {
    return veltro::os::widen(veltro::names::agentObjectName(kind, veltro::os::narrow(clientName)));
}

// One line of the agent's log file.
struct LogLine {
    std::string level;     // "debug", "info", "warning", "error", ...
    std::string function;  // the operation's qualified name
    std::string message;
};

std::vector<LogLine> parseLog(const std::string& text);

// A wanted log line: `level` empty matches any level.
struct Expected {
    std::string level;
    std::string message;
};

// Empty when every expected line occurs, exactly and in this order (other
// lines may come between); otherwise what is missing.
std::string findInOrder(const std::vector<LogLine>& lines, const std::vector<Expected>& expected);
std::size_t countExact(const std::vector<LogLine>& lines, const std::string& message);

// The file name of the channel library `name`: SockBridge.so, SockBridge.dll
// on Windows.
std::string channelLibraryFile(const std::string& name = "SockBridge");

// The channel library files built for the tests: build/testlibs/<kind>/SockBridge.so.
std::string testLibrary(const std::string& kind);

// The named objects left in this test's session folder.
std::vector<std::string> sessionObjects();

// An agent started as a launcher does it: the start event is created first,
// then the agent with its three-field command line. The agent's local
// application-data folder is a folder of the test's own (see installLibrary).
class LaunchedAgent {
public:
    enum class AppData { Present, Missing };

    LaunchedAgent(const std::string& clientName, const std::string& protocol, AppData appData = AppData::Present,
                  const std::string& library = {});
    ~LaunchedAgent();

    // Waits for the start event.
    bool waitStarted(std::chrono::milliseconds deadline = 20000ms);
    // Sets the shutdown event, and keeps holding it until the agent has ended.
    void requestShutdown();
    std::optional<int> waitExit(std::chrono::milliseconds deadline) { return process_->waitExit(deadline); }
    // Ends the agent at once, as SIGKILL does: nothing of it is cleaned up.
    void kill() { process_->terminate(); }
    pid_t pid() const { return process_->pid(); }

    std::string logText() const { return readFile(logDir_.file("VirtualChannel.log")); }
    std::vector<LogLine> log() const { return parseLog(logText()); }
    // Waits until a line with exactly this message is in the log.
    bool waitForLine(const std::string& message, std::chrono::milliseconds deadline = 20000ms) const;
    bool hasLine(const std::string& message) const { return countExact(log(), message) > 0; }

    const std::string& appDataDir() const { return appDir_.path(); }
    // Lets go of the test's own events (after the agent has ended).
    void closeEvents();

private:
    std::wstring clientName_;
    TempDir logDir_;
    TempDir appDir_;
    veltro::os::Event start_;
    veltro::os::Event shutdown_;
    std::optional<ChildProcess> process_;
};

}  // namespace veltro::test::host
