// The logger of the shared-memory transport, fetched once.
#pragma once

#include "src/contracts/VirtualChannelLogger.h"

namespace SharedMemoryLog {

inline Nyx::nyxlogger::Logger* handle() {
    static Nyx::nyxlogger::Logger* const logger = NyxLogger_getLogger("SharedMemory");
    return logger;
}

}  // namespace SharedMemoryLog

#define SHM_LOG(level, expression) NYX_LOG(SharedMemoryLog::handle(), Nyx::nyxlogger::level, expression)
