// Logging of the agent: every line goes to the "VirtualChannel" logger, and
// most start with the agent's log prefix. A line that a thread writes while
// it handles what the peer sent goes at a bounded rate (PeerLog.h).
#pragma once

#include <string>

#include "PeerLog.h"
#include "src/contracts/VirtualChannelLogger.h"

// A line that starts with `prefix` (the agent's logPrefix).
#define AGENT_LOG_P(prefix, level, expression)                                                                  \
    do {                                                                                                        \
        if (VirtualChannelLogger_isEnabled(::Nyx::nyxlogger::level)) {                                          \
            std::string agentLeftOut_;                                                                          \
            if (::VirtualChannelAgent::peerLogAdmits(__FILE__, __LINE__, ::Nyx::nyxlogger::level, agentLeftOut_)) \
                NYX_LOG(::virtualChannelLogger(), ::Nyx::nyxlogger::level, (prefix) << expression << agentLeftOut_); \
        }                                                                                                       \
    } while (0)
// A line of an Agent member, with the agent's prefix.
#define AGENT_LOG(level, expression) AGENT_LOG_P(logPrefix, level, expression)
// A line without prefix.
#define AGENT_LOG_BARE(level, expression) AGENT_LOG_P("", level, expression)
