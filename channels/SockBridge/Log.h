// SockBridge's logger ("SockBridge") for every part of the channel object.
#pragma once

#include "src/contracts/VirtualChannelLogger.h"

namespace VeltroVirtualChannel::sockbridge {

using Nyx::nyxlogger::LOG_DEBUG;
using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_INFO;
using Nyx::nyxlogger::LOG_WARNING;

inline Nyx::nyxlogger::Logger* sockLogger() {
    static Nyx::nyxlogger::Logger* const handle = NyxLogger_getLogger("SockBridge");
    return handle;
}

}  // namespace VeltroVirtualChannel::sockbridge

#define SB_LOG(level, expression) NYX_LOG(::VeltroVirtualChannel::sockbridge::sockLogger(), level, expression)
