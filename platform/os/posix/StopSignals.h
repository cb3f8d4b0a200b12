// The signals with which the system asks a process to stop: a service
// manager's SIGTERM and a terminal's SIGINT.
#pragma once

#include <signal.h>

namespace veltro::os::detail {

inline sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace veltro::os::detail
