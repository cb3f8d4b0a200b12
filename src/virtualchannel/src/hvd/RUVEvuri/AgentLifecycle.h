// The life of the host process after start-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace VeltroVirtualChannel::hvd {

// The protocol number of the command line; written once by wWinMain before any
// other thread starts.
extern std::atomic<uint32_t> protocolType;

// Runs the process until it is asked to end; returns when it is to end.
void runAgent();

}  // namespace VeltroVirtualChannel::hvd
