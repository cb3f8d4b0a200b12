// The end-to-end tests' system calls on POSIX.
#include "E2eSystem.h"

#include <signal.h>

namespace veltro::test::e2e {

void killProcess(uint32_t pid) {
    if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool canAskToStop() { return true; }

void askToStop(ChildProcess& child) { child.kill(SIGTERM); }

const char* nullDevice() { return "/dev/null"; }

}  // namespace veltro::test::e2e
