// The end-to-end tests run the real programs: agents started by
// `veltro-client launch`, each in a session of its own with SockBridge
// installed in an application-data folder of its own, joined over loopback,
// and clients that are either this test process (through the client library)
// or `veltro-client` processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tools/toolkit/Toolkit.h"

namespace veltro::test::e2e {

using Fields = std::vector<std::string>;

inline constexpr const char* kClient = "Parlox";
// Generous: the agent's INFO notifications may each wait up to 2 s for the
// readers of the broadcast region, and sanitizer builds are slow.
inline constexpr std::chrono::milliseconds kLong{30000};

// 32 bytes from the system's random source: a SockBridge secret.
std::string freshSecret();

// `bytes` random bytes from a seeded generator.
std::string randomBytes(std::size_t bytes, uint32_t seed);

// Writes `bytes` to `path`, replacing what is there.
void writeFile(const std::string& path, const std::string& bytes);

// Equality of two large byte strings without printing megabytes on failure.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected);

// Notifications one a line, for a failure's message.
std::string describe(const std::vector<Fields>& notifications);

// A text file that a program wrote, with Windows' line ends ("\r\n") read as
// "\n".
std::string readText(const std::string& path);

// The output of a finished veltro-client run, as text.
struct ToolResult {
    std::optional<int> exitCode;  // empty: still running at the deadline (then killed)
    std::string out;
    std::string err;
};

// One agent in a session of its own, with SockBridge installed for it.
class AgentSide {
public:
    struct Bridge {
        std::string mode = "listen";  // listen or connect
        uint16_t port = 0;            // connect: the port to connect to
        std::string secret;           // the secret file's bytes
    };

    AgentSide(const std::string& name, const std::string& session);
    ~AgentSide();
    AgentSide(const AgentSide&) = delete;
    AgentSide& operator=(const AgentSide&) = delete;

    // Writes SockBridge.conf and SockBridge.secret (mode 600) next to the
    // installed library.
    void configure(const Bridge& bridge);
    // Launches with protocol RDP instead: RdpBridge installed for this side
    // with `conf` as its RdpBridge.conf, and `env` added to the agent's
    // environment (the xrdp session's variables).
    void useRdp(const std::string& conf, const std::map<std::string, std::string>& env);
    // Starts the agent with `veltro-client launch`; true when it runs.
    bool launch();
    // What the last launch printed.
    const ToolResult& launchResult() const { return launchResult_; }
    // The folder of SockBridge, its configuration and its secret.
    std::string bridgeFolder() const { return appData_.path() + "/SockBridge"; }
    // `veltro-client shutdown`; true when the agent has ended.
    bool shutdown();
    // The listening side's port, once it listens; 0 before.
    uint16_t listeningPort() const;
    bool waitListening(std::chrono::milliseconds deadline = kLong) const;

    // Runs veltro-client in this side's session and waits for it.
    ToolResult tool(const std::vector<std::string>& args, std::chrono::milliseconds deadline = kLong) const;
    // Starts veltro-client in this side's session without waiting.
    std::unique_ptr<ChildProcess> startTool(const std::vector<std::string>& args, const std::string& outFile,
                                            const std::string& errFile) const;
    // Runs, or starts without waiting, another program in this side's
    // session; `env` adds to its environment.
    ToolResult run(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds deadline = kLong, const std::map<std::string, std::string>& env = {}) const;
    std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& outFile, const std::string& errFile,
                                        const std::map<std::string, std::string>& env = {}) const;

    // A figure of `veltro-client stats --json`: `key` of stream `stream`, or
    // of the agent when `stream` is empty, as it is written (a number, or a
    // text with its quotes); empty when the command failed or has no such
    // figure.
    std::string figure(const std::string& stream, const std::string& key) const;
    // The same as a number; -1 when it is none.
    int64_t number(const std::string& stream, const std::string& key) const;

    uint32_t agentPid() const { return agentPid_; }
    bool agentRunning() const;
    std::string log() const;
    std::size_t logCount(const std::string& text) const;
    bool waitForLog(const std::string& text, std::size_t times = 1, std::chrono::milliseconds deadline = kLong) const;
    // What the agent wrote on its standard output and error besides the
    // warnings and errors of its log (nothing, normally).
    std::string agentOutput() const;
    // The named objects of this side's session.
    std::vector<std::string> sessionObjects() const;

    const std::string& session() const { return session_; }
    const std::string& name() const { return name_; }
    std::string file(const std::string& name) const { return work_.file(name); }
    std::map<std::string, std::string> environment() const;

private:
    std::string name_;
    std::string session_;
    TempDir work_;     // client files
    TempDir appData_;  // <app-data>/SockBridge/...
    TempDir logDir_;
    uint32_t agentPid_ = 0;
    ToolResult launchResult_;
    std::string protocol_ = "TCPSocket";
    std::map<std::string, std::string> extraEnv_;
};

// Collects the INFO notifications of one session, through the client library,
// on the calling thread's session at construction.
class NotificationLog {
public:
    NotificationLog();
    client::InfoChannel& info() { return *info_; }
    std::size_t size() const;
    // Waits until `fields` has arrived after position `from` (a size()).
    bool waitFor(const Fields& fields, std::size_t from = 0, std::chrono::milliseconds deadline = kLong) const;
    bool contains(const Fields& fields) const;
    std::vector<Fields> all() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Fields> received_;
    std::unique_ptr<client::InfoChannel> info_;
};

// Messages that a client library reader received, on its thread.
class Inbox {
public:
    void add(const std::string& message);
    std::vector<std::string> all() const;
    std::size_t size() const;
    bool waitCount(std::size_t count, std::chrono::milliseconds deadline = kLong) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> messages_;
};

// The main job's host-to-peer half, asserted: `veltro-client read` on the
// peer's side, the stream opened by the host's INFO channel `hostInfo`, and
// `messages` written by a writer of the client library on the host's side
// (the calling thread's session) must arrive whole and in order, and the tool
// must say how many. Call with ASSERT_NO_FATAL_FAILURE.
void hostToPeerArrivesWhole(const AgentSide& peer, NotificationLog& hostInfo, const std::string& stream,
                            uint32_t region, const std::vector<std::string>& messages);

// Ends both agents and checks that neither left an object behind or wrote
// anything on its standard streams.
void endBothLeavingNothing(AgentSide& host, AgentSide& peer);

// A loopback TCP relay between a connecting side and a listening side, which
// can cut every connection through it and refuse new ones for a while. One
// thread of its own moves the bytes, through SockBridge's sockets.
class TcpRelay {
public:
    explicit TcpRelay(uint16_t targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t port() const { return port_; }
    // Closes every connection through the relay (within a few milliseconds);
    // new ones are closed at once until restore().
    void cut();
    void restore();
    std::size_t connectionsRelayed() const { return relayed_.load(); }

private:
    struct Listener;
    void run();

    uint16_t target_;
    uint16_t port_ = 0;
    std::unique_ptr<Listener> listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<unsigned> cuts_{0};
    std::atomic<std::size_t> relayed_{0};
    std::thread thread_;
};

}  // namespace veltro::test::e2e
