// The agent's "--check": what it would start with, checked without starting
// anything, in the spirit of a server's configuration test.
#pragma once

#include "CommandLine.h"

namespace VeltroVirtualChannel::hvd {

// Checks the log file, the log settings of the environment, the client and
// protocol names, the protocol's channel library and that library's own
// check of its configuration. Prints each finding as a line, "ok: ..." on
// standard output, "warning: ..." and "error: ..." on standard error, and a
// last line that sums them up. kExitEnded when nothing is wrong (warnings
// allowed), kExitCheckNoChannel when only the channel is, kExitNotStarted
// otherwise.
int checkConfiguration(const HostCommandLine& parsed);

}  // namespace VeltroVirtualChannel::hvd
