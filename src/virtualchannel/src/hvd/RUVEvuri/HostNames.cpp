/*
 * Maps the names used on the command line to their numbers and back, with a fallback value in
 * place of an error, and builds the names of the host's shared objects.
 */
#include "HostNames.h"

#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace VeltroVirtualChannel::hvd {

using ZEDUzirevizuVovuvi::VDIClientType::VDIClientTypeEnum;

ChannelProtocol protocolFromName(const std::string& name) {
    if (name == "CITRIX") return CITRIX;
    if (name == "VMWARE") return VMWARE;
    if (name == "TCPSocket") return TCPSocket;
    if (name == "RDP") return RDP;
    return NONE;
}

const char* protocolName(uint32_t protocol) {
    switch (protocol) {
    case CITRIX: return "CITRIX";
    case VMWARE: return "VMWARE";
    case TCPSocket: return "TCPSocket";
    case RDP: return "RDP";
    default: return "NONE";
    }
}

VDIClientTypeEnum clientTypeFromName(const std::string& name) {
    // The bound 3 is the last client type tried; a type with a higher number would be read as
    // Unknown until it is raised.
    for (uint32_t type = 0; type <= 3; ++type) {
        if (name == ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type)) return static_cast<VDIClientTypeEnum>(type);
    }
    return ZEDUzirevizuVovuvi::VDIClientType::Unknown;
}

// The client name is read at each call, so the result follows the client set at that moment.
std::wstring hostObjectName(veltro::names::AgentObject object) {
    return ZEDUzirevizuVovuvi::toWideString(
        veltro::names::agentObjectName(object, ZEDUzirevizuVovuvi::VDIClientInfo::getInstance()->getClientName()));
}

}  // namespace VeltroVirtualChannel::hvd
