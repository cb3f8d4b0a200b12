// The two agents of the end-to-end benchmark: a host agent and a peer agent,
// each in a session of its own with SockBridge installed in an application-data
// folder of its own and a shared secret, joined over loopback. They are real
// processes, started and ended by `veltro-client` as a launcher does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veltro/os/Child.h"

namespace veltro::bench {

// Where the programs are: the agent, veltro-client and the SockBridge library.
struct Programs {
    std::string agent;
    std::string client;
    std::string sockBridge;
    // An error text when one of them is missing; empty when all are there.
    std::string missing() const;
};

// CPU time (user and system, all threads) of a running process, in seconds;
// a negative value when it cannot be read.
double processCpuSeconds(pid_t pid);
// A running process's CPU time in user space and in the kernel, in seconds,
// counted in clock ticks (/proc/PID/stat): coarse, for shares of longer runs.
struct CpuSplit {
    double user = 0;
    double system = 0;
};
CpuSplit processCpuSplit(pid_t pid);
// Voluntary context switches of all threads of a running process: how often
// its threads went to sleep waiting for something.
uint64_t voluntarySwitches(pid_t pid);
// The peak resident memory of a running process (VmHWM), in KiB; 0 when it
// cannot be read.
uint64_t peakResidentKiB(pid_t pid);

// Set by Ctrl-C or SIGTERM once catchStopSignals() has run: a benchmark then
// starts nothing new and ends its agents.
extern std::atomic<bool> stopRequested;
// Lets Ctrl-C and SIGTERM set stopRequested, and ignores SIGPIPE.
void catchStopSignals();

// Removes what is left of a session's named objects (its session folder).
void removeSessionFolder(const std::string& session);

// One agent's side: its session, its folders and, once launched, its process.
struct AgentSide {
    std::string name;     // "host" or "peer", for messages
    std::string session;  // VELTRO_SESSION
    std::string appData;  // XDG_DATA_HOME
    std::string logDir;
    std::map<std::string, std::string> agentEnvironment;  // more variables for the agent
    pid_t pid = 0;

    std::string bridgeFolder() const { return appData + "/SockBridge"; }
    std::map<std::string, std::string> environment() const;
    std::string logFile() const { return logDir + "/VirtualChannel.log"; }
};

// One stream from `veltro-client write` on one side to `veltro-client read`
// on the other: the reader first (until its stream is up), then the writer,
// which sends `input` as messages of `messageSize` bytes.
struct ToolStream {
    std::string stream;  // a name of its own
    uint32_t region = 65536;
    std::string input;
    uint32_t messageSize = 0;
    std::string output;                   // the reader's --out
    std::vector<std::string> writerArgs;  // more for the writer (--delivery ...)
    std::vector<std::string> readerArgs;  // more for the reader (--messages N, --idle MS ...)
};
struct ToolStreamResult {
    uint64_t sent = 0;         // as the writer says
    double writerSeconds = 0;  // the writer's own: its stream up to its last write
    uint64_t received = 0;     // as the reader says
    uint64_t receivedBytes = 0;
    double readerSeconds = 0;  // the reader's own: its stream up to its end
    double seconds = 0;        // from the writer's start to the reader's end, measured from outside
    int writerExit = 0;
    int readerExit = 0;
};

// The pair, from set-up to shut-down. Every step has a deadline; a failure is
// a text in error() and false from the step, and nothing is left behind by
// the destructor (agents ended, killed if they do not end, sessions and the
// work folder removed unless keepWork()).
class AgentPair {
public:
    // `tag` sets the sessions of a second pair apart; `agentEnvironment` is
    // given to both agents.
    AgentPair(Programs programs, const std::string& clientName, const std::string& tag = {},
              const std::map<std::string, std::string>& agentEnvironment = {});
    ~AgentPair();
    AgentPair(const AgentPair&) = delete;
    AgentPair& operator=(const AgentPair&) = delete;

    // Makes the work folder, the secret and both configurations, and starts the
    // host (listening on a free loopback port), then the peer (connecting).
    bool start();
    // Asks both agents to end and waits for them.
    bool shutdown();

    const AgentSide& host() const { return host_; }
    const AgentSide& peer() const { return peer_; }
    const std::string& workFolder() const { return work_; }
    const std::string& error() const { return error_; }
    // Leaves the work folder (logs, configurations) in place, for a failed run.
    void keepWork() { keepWork_ = true; }

    // Starts veltro-client in a side's session, its standard output and error
    // into `outFile` and `errFile`, and returns without waiting; empty when it
    // could not be started (error() says why).
    veltro::os::Child startClientTool(const AgentSide& side, const std::vector<std::string>& args,
                                             const std::string& outFile, const std::string& errFile);
    // Waits for a veltro-client that startClientTool started: its exit code;
    // -1 when it ended by a signal, -2 when it did not end within `deadline`
    // (it is then killed).
    static int waitClientTool(veltro::os::Child& child, std::chrono::milliseconds deadline);
    // Runs `run` from `from`'s side to `to`'s, its files beside the work
    // folder's; false with error() when a tool could not start, its stream
    // did not come up or it said nothing that can be read.
    bool runToolStream(const AgentSide& from, const AgentSide& to, const ToolStream& run, ToolStreamResult& result);

private:
    bool fail(const std::string& text);
    bool install(AgentSide& side, const std::string& configuration);
    bool launch(AgentSide& side);
    bool endAgent(AgentSide& side);
    // Runs veltro-client in a side's session; its exit code, or -1 when it did
    // not end within the deadline (it is then killed).
    int runClientTool(const AgentSide& side, const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                      std::string& out, std::string& err);

    Programs programs_;
    std::string clientName_;
    std::string work_;
    AgentSide host_;
    AgentSide peer_;
    std::string error_;
    bool keepWork_ = false;
    int toolRuns_ = 0;
};

}  // namespace veltro::bench
