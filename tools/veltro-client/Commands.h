// The commands of veltro-client. Each returns the process's exit code and has
// printed what went wrong when that is not 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltro::tool {

struct LaunchOptions {
    std::string client = "Parlox";
    std::string agent;  // empty: veltroruvevuri next to this program
    std::string logDir;
    std::string protocol = "TCPSocket";
    std::string output;  // the agent's standard output and error; empty: /dev/null
    uint32_t timeoutMs = 10000;
    uint32_t requireChannelMs = 0;  // 0: a channel that does not come up is only warned about
};
int launch(const LaunchOptions& options);

struct ShutdownOptions {
    std::string client = "Parlox";
    uint32_t timeoutMs = 15000;
};
int shutdown(const ShutdownOptions& options);

struct StatusOptions {
    std::string client = "Parlox";
    uint32_t waitConnectedMs = 0;  // 0: ask once
    bool json = false;
};
int status(const StatusOptions& options);

struct SendOptions {
    std::string client = "Parlox";
    std::vector<std::string> fields;  // the key first
    bool any = false;                 // no checks of the key and its fields
    std::string expect;               // a notification key to wait for and print
    bool json = false;                // print it as a JSON object
    uint32_t timeoutMs = 5000;
};
int send(const SendOptions& options);
// The known requests, one line each: usage, then meaning (for help texts).
std::string requestList();

struct WatchOptions {
    std::string client = "Parlox";
    std::string until;       // end after the first notification with this key
    std::string match;       // ... whose first field after the key is this
    uint32_t count = 0;      // end after this many notifications; 0: no limit
    uint32_t timeoutMs = 0;  // 0: no limit
    bool exitWithAgent = false;
    bool raw = false;
    bool elapsed = false;
    bool json = false;
    std::string label;
};
int watch(const WatchOptions& options);

struct WriteOptions {
    std::string client = "Parlox";
    std::string stream;
    uint32_t size = 65536;
    std::string input = "-";
    bool lines = false;
    uint32_t messageSize = 0;  // 0: the whole input is one message
    uint32_t timeoutMs = 20000;
    // How long one message may wait for room at the far side; 0: no limit.
    uint32_t roomTimeoutMs = 60000;
    std::string delivery;  // "all", "newest" or empty: the stream kind's default
};
int write(const WriteOptions& options);

struct ReadOptions {
    std::string client = "Parlox";
    std::string stream;
    uint32_t size = 65536;
    std::string output = "-";
    bool lines = false;
    uint64_t messages = 0;  // 0: no limit
    uint64_t bytes = 0;     // 0: no limit
    uint32_t idleMs = 0;    // 0: no limit
    uint32_t timeoutMs = 20000;
    std::string readyFile;
};
int read(const ReadOptions& options);

struct RegisterOptions {
    std::string client = "Parlox";
    int64_t type = -1;  // -1: the type of the client name
    uint32_t pid = 0;   // 0: this process, or the command's
    std::vector<std::string> command;
};
int registerClient(const RegisterOptions& options);

struct StatsOptions {
    std::string client = "Parlox";
    bool json = false;
    bool watch = false;
    uint32_t count = 0;  // with watch: end after this many snapshots; 0: no limit
    uint32_t timeoutMs = 3000;
};
int stats(const StatsOptions& options);

}  // namespace veltro::tool
