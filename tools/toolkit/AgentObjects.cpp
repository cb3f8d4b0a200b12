#include "Toolkit.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

std::wstring agentObjectName(AgentObject object, const std::string& clientName) {
    return ZEDUzirevizuVovuvi::toWideString(veltro::names::agentObjectName(object, clientName));
}

uint32_t runningAgentProcessId(const std::string& clientName) {
    return ZEDUzirevizuVovuvi::ProcessIdentifier::holderOf(agentObjectName(AgentObject::InstanceMarker, clientName));
}

}  // namespace veltro::client
