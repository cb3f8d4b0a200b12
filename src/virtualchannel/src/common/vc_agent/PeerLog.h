// The agent's log lines that the peer can cause, each kind (its place in the
// code) at a bounded rate, so that no peer can fill the log and rotate the
// earlier lines out of it.
//
// Contract. A thread that handles what the peer sent (the channel's callbacks,
// the stream checker) holds a PeerCause for as long as it does; a line it
// writes meanwhile goes through its agent's PeerLog. Per kind, the first
// kFreeLines lines are written as they come (what an operator needs to follow
// a passing fault), then at most one in kErrorInterval (errors and warnings)
// or kOtherInterval (info and debug lines); the ones left out are
// counted, and the count goes with the next line of the kind or, once the
// interval has passed, in a line of its own (reportLeftOut). Trace lines, a
// line per message that an operator asks for, are not limited. Any thread may
// call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "channels/common/LogRate.h"

namespace VirtualChannelAgent {

class PeerLog {
public:
    using Clock = VeltroVirtualChannel::channels::LogRate::Clock;
    static constexpr std::chrono::milliseconds kErrorInterval{1000};
    static constexpr std::chrono::milliseconds kOtherInterval{10000};
    static constexpr unsigned kFreeLines = 20;

    explicit PeerLog(unsigned freeLines = kFreeLines) : freeLines_(freeLines) {}

    // Whether the line of `level` written at `file`:`line` goes now; `note`
    // receives the count of its kind's lines left out before it, as text to
    // append (empty when none).
    bool admit(const char* file, int line, int level, std::string& note);
    // Writes one line per kind whose left-out lines are due to be counted.
    void reportLeftOut();

private:
    using Site = std::pair<const char*, int>;
    struct Kind {
        Kind(std::chrono::milliseconds interval, unsigned free) : freeLines(free), rate(interval) {}
        unsigned freeLines;
        VeltroVirtualChannel::channels::LogRate rate;
    };
    const unsigned freeLines_;
    std::mutex mutex_;
    std::map<Site, Kind> kinds_;
};

// While it lives, the lines the calling thread writes are the peer's doing,
// limited by `log`.
class PeerCause {
public:
    explicit PeerCause(PeerLog& log);
    ~PeerCause();
    PeerCause(const PeerCause&) = delete;
    PeerCause& operator=(const PeerCause&) = delete;

    // The calling thread's PeerLog, or null when no PeerCause is held.
    static PeerLog* current();

private:
    PeerLog* previous_;
};

// What the agent's log macros ask: true, with nothing to append, unless the
// calling thread holds a PeerCause.
bool peerLogAdmits(const char* file, int line, int level, std::string& note);

}  // namespace VirtualChannelAgent
