// The host's command line, as a launcher passes it:
// "<log folder>|<client type name>|<protocol name>".
#pragma once

#include <string>

#include "HostNames.h"

namespace VeltroVirtualChannel::hvd {

struct HostCommandLine {
    std::string logDirectory;    // UTF-8
    std::string clientTypeName;  // as given, UTF-8
    ZEDUzirevizuVovuvi::VDIClientType::VDIClientTypeEnum clientType = ZEDUzirevizuVovuvi::VDIClientType::Unknown;
    ChannelProtocol protocol = NONE;
};

// Splits `line` at "|" into its three fields. False when it has not exactly
// three, or when a field is not well-formed text (it would become a path or a
// name other than the one given); `parsed` is then unchanged.
bool parseHostCommandLine(const std::wstring& line, HostCommandLine& parsed);

// What the agent prints for a command line of "--help" or "--version" alone,
// before it exits with 0; empty for any other command line, which is run or
// refused as above.
std::string hostInformation(const std::wstring& line);

}  // namespace VeltroVirtualChannel::hvd
