#include "ChaosClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "SoakCommon.h"
#include "veltro/client.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using veltro::client::Status;

constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kIdOffset = 4;
constexpr uint32_t kSequenceOffset = 8;
constexpr uint32_t kLengthOffset = 12;
constexpr uint32_t kSentOffset = 16;
constexpr uint32_t kChecksumOffset = 24;
constexpr auto kStreamUpWait = 60s;
constexpr auto kProcessIdWait = 10s;
constexpr int kExitAgentGone = 3;

// Codes of the SDK that say the other side went away: the channel to the
// peer is down (8), the agent ended (9). Older SDKs never return them.
constexpr int kChannelDownCode = 8;
constexpr int kAgentEndedCode = 9;

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

uint32_t checksum(const std::string& message) {
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (i >= kChecksumOffset && i < kChecksumOffset + 4) continue;
        hash = (hash ^ static_cast<uint8_t>(message[i])) * 16777619u;
    }
    return hash;
}

std::string makeMessage(uint32_t id, uint32_t sequence, uint32_t length) {
    std::string message(std::max(length, kHeaderBytes), '\0');
    std::memcpy(message.data(), "VSC1", 4);
    put32(message, kIdOffset, id);
    put32(message, kSequenceOffset, sequence);
    put32(message, kLengthOffset, static_cast<uint32_t>(message.size()));
    put64(message, kSentOffset, nowMs());
    uint32_t state = id * 2654435761u + sequence * 40503u + 1u;
    for (std::size_t i = kHeaderBytes; i < message.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        message[i] = static_cast<char>(state & 0xFFu);
    }
    put32(message, kChecksumOffset, checksum(message));
    return message;
}

// SIGTERM asks the part to stop; the self-pipe wakes a waiting reader.
std::atomic<bool> gStop{false};
int gStopPipe[2] = {-1, -1};

void onTerm(int) {
    gStop.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(gStopPipe[1], &byte, 1);
}

void installStop() {
    if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

// A file descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// key=value lines of fixed width, rewritten in place with one pwrite: a
// process killed at any moment leaves either the old or the new record (the
// kernel copies the whole write before the kill takes effect).
class StateFile {
public:
    StateFile(const std::string& path, std::vector<std::string> keys)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), keys_(std::move(keys)) {
        for (const std::string& key : keys_) values_[key] = 0;
        if (fd_.get() < 0) return;
        char buffer[4096];
        const ssize_t got = ::pread(fd_.get(), buffer, sizeof(buffer) - 1, 0);
        if (got <= 0) return;
        buffer[got] = '\0';
        for (char* line = std::strtok(buffer, "\n"); line != nullptr; line = std::strtok(nullptr, "\n")) {
            char* equals = std::strchr(line, '=');
            if (equals == nullptr) continue;
            *equals = '\0';
            if (values_.count(line) != 0) values_[line] = std::strtoull(equals + 1, nullptr, 10);
        }
    }
    bool valid() const { return fd_.get() >= 0; }
    uint64_t& operator[](const std::string& key) { return values_.at(key); }
    void store() {
        std::string text;
        char line[128];
        for (const std::string& key : keys_) {
            std::snprintf(line, sizeof(line), "%s=%020llu\n", key.c_str(),
                          static_cast<unsigned long long>(values_[key]));
            text += line;
        }
        [[maybe_unused]] const ssize_t ignored = ::pwrite(fd_.get(), text.data(), text.size(), 0);
    }

private:
    Fd fd_;
    std::vector<std::string> keys_;
    std::map<std::string, uint64_t> values_;
};

// A file that takes whole lines, each with one write.
class LineLog {
public:
    explicit LineLog(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
    bool valid() const { return fd_.get() >= 0; }
    void add(const std::string& line) {
        const std::string whole = line + "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), whole.data(), whole.size());
    }

private:
    Fd fd_;
};

// The agent process of the session: asked for its process id, then watched
// through a process descriptor (readable once the process has ended).
class AgentWatch {
public:
    // Asks the agent on `info`; `ids` is fed by the INFO channel's handler.
    AgentWatch(veltro::client::InfoChannel& info, veltro::client::Inbox<uint32_t>& ids) {
        const auto end = veltro::client::Clock::now() + kProcessIdWait;
        while (pid_ == 0 && veltro::client::Clock::now() < end && !gStop.load()) {
            if (!info.requestProcessId()) break;
            if (auto id = ids.next(std::min(end, veltro::client::Clock::now() + 3s), [] { return gStop.load(); })) {
                pid_ = static_cast<pid_t>(*id);
            }
        }
        if (pid_ > 0) fd_ = std::make_unique<Fd>(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    bool known() const { return pid_ > 0; }
    bool alive() const { return pid_ > 0 && (::kill(pid_, 0) == 0 || errno == EPERM); }
    // -1 when the system has no process descriptors (then alive() is asked).
    int fd() const { return fd_ ? fd_->get() : -1; }

private:
    pid_t pid_ = 0;
    std::unique_ptr<Fd> fd_;
};

// The INFO channel with the agent's process id taken from its notifications.
struct Joined {
    veltro::client::Inbox<uint32_t> ids;
    std::unique_ptr<veltro::client::InfoChannel> info;
    std::unique_ptr<AgentWatch> agent;
};

bool joinAndWatch(Joined& joined) {
    joined.info = join([&ids = joined.ids](const veltro::client::InfoChannel::Fields& fields) {
        if (fields.size() >= 2 && fields[0] == "VCProcessId") {
            ids.push(static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10)));
        }
    });
    if (!joined.info) return false;
    joined.agent = std::make_unique<AgentWatch>(*joined.info, joined.ids);
    if (!joined.agent->known()) std::fprintf(stderr, "veltro-soak-client: the agent did not tell its process id\n");
    return joined.agent->known();
}

std::string stateName(const ChaosStream& stream, const char* role, const char* kind) {
    return stream.stateDir + "/" + role + "-" + std::to_string(stream.id) + "." + kind;
}

// Creates `path` holding "ready" (the run waits for a file that is not empty).
void markReady(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    [[maybe_unused]] const ssize_t ignored = ::write(fd.get(), "ready\n", 6);
}

// Half short, half of one to four regions: most writes of the second half
// are chunked, so that a kill finds chunked messages in flight.
uint32_t messageLength(std::mt19937& random, uint32_t region) {
    if (random() % 2 == 0) return kHeaderBytes + random() % 480;
    const uint32_t most = std::min<uint64_t>(4ull * region, 1024u * 1024u);
    return region + random() % (most - region + 1);
}

}  // namespace

int chaosWriter(const ChaosStream& stream, uint32_t rate, uint32_t seed, const std::string& ready) {
    installStop();
    StateFile state(stateName(stream, "writer", "state"),
                    {"next", "in_progress", "in_progress_bytes", "confirmed", "bytes", "refused"});
    LineLog uncertain(stateName(stream, "writer", "uncertain"));
    if (!state.valid() || !uncertain.valid()) return 1;
    // The writer before this one was killed while writing: whether its
    // message arrived only the reader and the agents' counters can tell.
    if (state["in_progress"] != 0) {
        uncertain.add(std::to_string(state["in_progress"] - 1) + " killed");
        state["in_progress"] = 0;
        state["in_progress_bytes"] = 0;
        state.store();
    }
    Joined joined;
    if (!joinAndWatch(joined)) return kExitAgentGone;
    const auto stop = [&] { return gStop.load() || !joined.agent->alive(); };
    std::unique_ptr<veltro::client::StreamWriter> region;
    Status up = veltro::client::openWriter(*joined.info, stream.name, stream.size, kStreamUpWait, region, stop);
    if (!up) return gStop.load() ? 0 : !joined.agent->alive() ? kExitAgentGone : streamFailed(stream.name, up);
    markReady(ready);
    std::mt19937 random(seed);
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(rate, 1u));
    auto next = veltro::client::Clock::now();
    while (!gStop.load()) {
        // A new agent may have taken over the region; this client registered
        // with the one that ended, so it leaves and a new client joins.
        if (!joined.agent->alive()) return kExitAgentGone;
        const uint32_t sequence = static_cast<uint32_t>(state["next"]);
        const std::string message = makeMessage(stream.id, sequence, messageLength(random, stream.size));
        state["next"] = sequence + 1ull;
        state["in_progress"] = sequence + 1ull;
        state["in_progress_bytes"] = message.size();
        state.store();
        const Status written = region->write(message);
        state["in_progress"] = 0;
        state["in_progress_bytes"] = 0;
        if (written) {
            ++state["confirmed"];
            state["bytes"] += message.size();
            state.store();
        } else {
            ++state["refused"];
            state.store();
            uncertain.add(std::to_string(sequence) + " refused " + std::to_string(static_cast<int>(written.code())));
            const int code = static_cast<int>(written.code());
            if (code == kAgentEndedCode || !joined.agent->alive()) return kExitAgentGone;
            if (code == kChannelDownCode) {
                // The peer went away: ask for the stream again and wait until
                // it is up once more.
                region.reset();
                up = veltro::client::openWriter(*joined.info, stream.name, stream.size, kStreamUpWait, region, stop);
                if (!up) return gStop.load() ? 0 : kExitAgentGone;
            }
        }
        next += interval;
        const auto now = veltro::client::Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
    return 0;
}

int chaosReader(const ChaosStream& stream, const std::string& ready) {
    installStop();
    StateFile state(stateName(stream, "reader", "state"), {"expected", "last_sent_ms", "delivered", "bytes",
                                                           "duplicates", "out_of_order", "damaged", "foreign",
                                                           "missing"});
    LineLog gaps(stateName(stream, "reader", "gaps"));
    LineLog starts(stateName(stream, "reader", "starts"));
    if (!state.valid() || !gaps.valid() || !starts.valid()) return 1;
    state.store();
    // Where this reader takes over: a gap that begins here may hold the
    // message that a killed reader before it had taken but not recorded.
    starts.add(std::to_string(state["expected"]));
    std::mutex mutex;
    // The message is recorded first and its bytes checked after: the agent
    // counts it as taken before this runs, and a reader killed in between
    // loses it unrecorded, so that moment is kept as short as can be.
    const auto check = [&](const std::string& message) {
        std::lock_guard lock(mutex);
        if (message.size() < kHeaderBytes || std::memcmp(message.data(), "VSC1", 4) != 0 ||
            get32(message, kLengthOffset) != message.size()) {
            ++state["damaged"];
        } else if (get32(message, kIdOffset) != stream.id) {
            ++state["foreign"];
        } else {
            const uint64_t sequence = get32(message, kSequenceOffset);
            const uint64_t sent = get64(message, kSentOffset);
            const uint64_t expected = state["expected"];
            if (sequence + 1 == expected) {
                ++state["duplicates"];
            } else if (sequence < expected) {
                ++state["out_of_order"];
            } else {
                // The gap first: a reader killed before the record leaves a
                // gap that its successor writes again, wider.
                if (sequence > expected) {
                    gaps.add(std::to_string(expected) + " " + std::to_string(sequence - 1) + " " +
                             std::to_string(state["last_sent_ms"]) + " " + std::to_string(sent));
                }
                state["missing"] += sequence - expected;
                state["expected"] = sequence + 1;
                state["last_sent_ms"] = sent;
                ++state["delivered"];
                state["bytes"] += message.size();
                state.store();
            }
            if (get32(message, kChecksumOffset) != checksum(message)) ++state["damaged"];
        }
        state.store();
    };
    Joined joined;
    if (!joinAndWatch(joined)) return kExitAgentGone;
    const auto stop = [&] { return gStop.load() || !joined.agent->alive(); };
    std::unique_ptr<veltro::client::StreamReader> region;
    const Status up =
        veltro::client::openReader(*joined.info, stream.name, stream.size, check, kStreamUpWait, region, stop);
    if (!up) return gStop.load() ? 0 : !joined.agent->alive() ? kExitAgentGone : streamFailed(stream.name, up);
    markReady(ready);
    // Wait for SIGTERM or the agent's end; without process descriptors the
    // agent is looked at twice a second.
    const int agentFd = joined.agent->fd();
    while (!gStop.load()) {
        pollfd fds[2] = {{gStopPipe[0], POLLIN, 0}, {agentFd, POLLIN, 0}};
        const int woke = ::poll(fds, agentFd >= 0 ? 2 : 1, agentFd >= 0 ? -1 : 500);
        if (woke < 0 && errno != EINTR) break;
        if (gStop.load()) break;
        if ((agentFd >= 0 && (fds[1].revents & POLLIN) != 0) || !joined.agent->alive()) {
            region.reset();
            return kExitAgentGone;
        }
    }
    region.reset();
    return 0;
}

}  // namespace soak
