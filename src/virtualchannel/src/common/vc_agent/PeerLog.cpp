/*
 * Decides for a log line whether it is written now or only counted. A PeerCause sets a
 * thread-local pointer to its PeerLog, peerLogAdmits() looks there, and admit() applies the limit
 * of the line's kind. reportLeftOut() later writes the counts that no further line has carried.
 */
#include "PeerLog.h"

#include <cstring>
#include <vector>

#include "AgentLog.h"

namespace VirtualChannelAgent {

namespace {

thread_local PeerLog* currentLog = nullptr;

std::string leftOutNote(std::uint64_t leftOut) {
    if (leftOut == 0) return {};
    return " (" + std::to_string(leftOut) + " more like it since the last line were not logged)";
}

// The place of a kind in a line: the file's name and the line number.
std::string siteText(const char* file, int line) {
    // The directories are cut off: "/a/b/File.cpp" and 42 give "File.cpp:42".
    const char* slash = std::strrchr(file, '/');
    return std::string(slash != nullptr ? slash + 1 : file) + ":" + std::to_string(line);
}

}  // namespace

bool PeerLog::admit(const char* file, int line, int level, std::string& note) {
    note.clear();
    if (level >= Nyx::nyxlogger::LOG_TRACE) return true;
    const auto now = Clock::now();
    std::uint64_t leftOut = 0;
    {
        std::lock_guard lock(mutex_);
        // The key compares the file pointer, not its text.
        auto kind = kinds_.find({file, line});
        if (kind == kinds_.end()) {
            const auto interval = level <= Nyx::nyxlogger::LOG_WARNING ? kErrorInterval : kOtherInterval;
            kind = kinds_.emplace(Site{file, line}, Kind(interval, freeLines_)).first;
        }
        // Free lines are used up before the rate is asked: with 20 of them, the 21st line is the
        // first that can be held back.
        if (kind->second.freeLines > 0) {
            --kind->second.freeLines;
            return true;
        }
        if (!kind->second.rate.admit(now, leftOut)) return false;
    }
    note = leftOutNote(leftOut);
    return true;
}

void PeerLog::reportLeftOut() {
    const auto now = Clock::now();
    // The counts are gathered under the mutex and written after it is released, so logging does
    // not block admit().
    std::vector<std::pair<std::string, std::uint64_t>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto& [site, kind] : kinds_) {
            if (const std::uint64_t leftOut = kind.rate.takeLeftOut(now); leftOut > 0) {
                due.emplace_back(siteText(site.first, site.second), leftOut);
            }
        }
    }
    for (const auto& [site, leftOut] : due) {
        NYX_LOG(::virtualChannelLogger(), Nyx::nyxlogger::LOG_WARNING,
                leftOut << " further lines like the last one of " << site
                        << " were not logged (the peer caused them faster than the log takes them)");
    }
}

// The previous pointer is kept so that causes can nest: when an inner one ends, the outer one's
// log applies again. Both ends must run on the same thread, in reverse order of creation.
PeerCause::PeerCause(PeerLog& log) : previous_(currentLog) { currentLog = &log; }

PeerCause::~PeerCause() { currentLog = previous_; }

PeerLog* PeerCause::current() { return currentLog; }

bool peerLogAdmits(const char* file, int line, int level, std::string& note) {
    PeerLog* log = currentLog;
    if (log == nullptr) {
        note.clear();
        return true;
    }
    return log->admit(file, line, level, note);
}

}  // namespace VirtualChannelAgent
