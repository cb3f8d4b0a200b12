// The summary lines of rate-limited kinds (LogRate): once a kind's interval
// has passed, "N further <kind> were not logged (at most one line a
// second)". The I/O thread that owns the rates calls it each pass; its poll
// wakes at the earliest due() of them.
#pragma once

#include <chrono>
#include <initializer_list>
#include <utility>

#include "LogRate.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace VeltroVirtualChannel::channels {

inline void reportLeftOut(Nyx::nyxlogger::Logger* logger, LogRate::Clock::time_point now,
                          std::initializer_list<std::pair<LogRate*, const char*>> kinds) {
    for (const auto& [rate, what] : kinds) {
        if (const std::uint64_t leftOut = rate->takeLeftOut(now); leftOut > 0) {
            NYX_LOG(logger, Nyx::nyxlogger::LOG_WARNING,
                    leftOut << " further " << what << " were not logged (at most one line a second)");
        }
    }
}

}  // namespace VeltroVirtualChannel::channels
