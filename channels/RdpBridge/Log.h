// RdpBridge's logger ("RdpBridge") for every part of the channel object.
#pragma once

#include "src/contracts/VirtualChannelLogger.h"

namespace VeltroVirtualChannel::rdpbridge {

inline Nyx::nyxlogger::Logger* rdpLogger() {
    static Nyx::nyxlogger::Logger* const handle = NyxLogger_getLogger("RdpBridge");
    return handle;
}

}  // namespace VeltroVirtualChannel::rdpbridge

#define RB_LOG(level, expression) NYX_LOG(::VeltroVirtualChannel::rdpbridge::rdpLogger(), Nyx::nyxlogger::level, expression)
