// Logging of the agent: every line goes to the "VirtualChannel" logger, and
// most start with the agent's log prefix.
#pragma once

#include "src/contracts/VirtualChannelLogger.h"

// A line that starts with `prefix` (the agent's logPrefix).
#define AGENT_LOG_P(prefix, level, expression) \
    NYX_LOG(::virtualChannelLogger(), ::Nyx::nyxlogger::level, (prefix) << expression)
// A line of an Agent member, with the agent's prefix.
#define AGENT_LOG(level, expression) AGENT_LOG_P(logPrefix, level, expression)
// A line without prefix.
#define AGENT_LOG_BARE(level, expression) \
    NYX_LOG(::virtualChannelLogger(), ::Nyx::nyxlogger::level, expression)
