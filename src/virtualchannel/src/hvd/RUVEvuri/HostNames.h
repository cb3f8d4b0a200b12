// The host process's names: protocols, client types, its named kernel objects
// and its log file.
#pragma once

#include <cstdint>
#include <string>

#include "src/contracts/SharedNames.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/Version.h"

namespace VeltroVirtualChannel::hvd {

enum ChannelProtocol : uint32_t {
    NONE = 0,
    CITRIX = 1,
    VMWARE = 2,
    TCPSocket = 3,
    RDP = 4,
};

// The protocol of an exact, case-sensitive name; NONE for any other.
ChannelProtocol protocolFromName(const std::string& name);
// "CITRIX", "VMWARE", "TCPSocket", "RDP", and "NONE" for every other number.
const char* protocolName(uint32_t protocol);

// The client type of an exact, case-sensitive name; Unknown for any other.
ZEDUzirevizuVovuvi::VDIClientType::VDIClientTypeEnum clientTypeFromName(const std::string& name);

// The name of the host's named object of that kind for the current client name.
std::wstring hostObjectName(veltro::names::AgentObject object);

inline constexpr const char* kLogFileName = "VirtualChannel.log";
inline constexpr const char* kProductVersion = veltro::kVersion;
// The log appender type that the host configures: the file.
inline constexpr int kLogAppenderType = 2;

}  // namespace VeltroVirtualChannel::hvd
