// The toolkit of the project's own tools, tests and benchmarks: the client SDK
// (veltro/client.hpp) and what they need besides it, the agent's named
// objects, the regions of the transport, the agent's statistics and a line
// for people from an INFO message's fields. Not installed; the SDK does not
// use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/contracts/InfoRequests.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/contracts/SharedNames.h"
// The agent's statistics: StatsRegionReader on statsRegionName(client),
// and parseStatsText for its lines.
#include "src/SharedMemory/src/StatsRegion.h"
#include "veltro/client.hpp"
#include "veltro/os/NamedObjects.h"

namespace veltro::client {

// The data area of each INFO region; a request must fit it.
using veltro::names::kInfoRegionSize;

// The named objects of the agent of a client name, as object names.
using veltro::names::AgentObject;
std::wstring agentObjectName(AgentObject object, const std::string& clientName);

// The process id of the agent of `clientName` running in the calling
// thread's session, read from its instance marker; 0 when none runs.
uint32_t runningAgentProcessId(const std::string& clientName);

// One line for a message's fields, for people: the fields separated by blanks,
// a field quoted when it is empty or holds a blank, a quote, a backslash or a
// byte outside printable ASCII (those bytes written as \xNN).
std::string describeFields(const std::vector<std::string>& fields);

}  // namespace veltro::client
