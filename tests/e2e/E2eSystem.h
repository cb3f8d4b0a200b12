// What the end-to-end tests need of the system beyond TestSupport.h, on each
// system: posix/E2eSystem.cpp and win32/E2eSystem.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "TestSupport.h"

namespace veltro::test::e2e {

// Ends the process `pid` at once (SIGKILL; TerminateProcess). A process that
// has ended already is left alone.
void killProcess(uint32_t pid);

// Whether a test can ask a child process to stop, as SIGTERM does, so that it
// ends cleanly on its own. Not on Windows: only a console's Ctrl-C or
// Ctrl-Break asks a process that, and tests under wine run without a console.
bool canAskToStop();
// Asks `child` to stop (SIGTERM), where canAskToStop(); elsewhere it runs on.
void askToStop(ChildProcess& child);

// The file that reads as empty and takes whatever is written to it.
const char* nullDevice();

}  // namespace veltro::test::e2e
