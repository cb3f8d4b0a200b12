/*
 * Finds the agent of a client by name: the shared object name is widened for the system calls, and
 * whichever process holds the instance marker of that name is the agent.
 */
#include "Toolkit.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

std::wstring agentObjectName(AgentObject object, const std::string& clientName) {
    return ZEDUzirevizuVovuvi::toWideString(veltro::names::agentObjectName(object, clientName));
}

uint32_t runningAgentProcessId(const std::string& clientName) {
    const std::wstring marker = client::agentObjectName(AgentObject::InstanceMarker, clientName);
    return ZEDUzirevizuVovuvi::ProcessIdentifier::holderOf(marker);
}

}  // namespace veltro::client
