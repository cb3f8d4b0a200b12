// The host's command line, as a launcher passes it:
// "<log folder>|<client type name>|<protocol name>".
#pragma once

#include <string>

#include "HostNames.h"

namespace VeltroVirtualChannel::hvd {

// How the process ends. A launcher built for an agent that always ends with
// 0 sees 0 on every path where the agent ran and was told to end.
enum HostExitCode : int {
    kExitEnded = 0,             // ran and ended as asked, or --help, --version, a --check passed
    kExitNotStarted = 1,        // the agent could not start, or --check found a problem besides the channel's
    kExitWrongCommandLine = 2,  // not three well-formed fields
    kExitAnotherAgent = 3,      // an agent of the client already runs in this session
    kExitCheckNoChannel = 4,    // --check: the agent would start, but without a working channel
};

struct HostCommandLine {
    std::string logDirectory;    // UTF-8
    std::string clientTypeName;  // as given, UTF-8
    std::string protocolName;    // as given, UTF-8
    ZEDUzirevizuVovuvi::VDIClientType::VDIClientTypeEnum clientType = ZEDUzirevizuVovuvi::VDIClientType::Unknown;
    ChannelProtocol protocol = NONE;
};

// Splits `line` at "|" into its three fields. False when it has not exactly
// three, or when a field is not well-formed text (it would become a path or a
// name other than the one given); `parsed` is then unchanged.
bool parseHostCommandLine(const std::wstring& line, HostCommandLine& parsed);

// The log file in `directory`, with one separator between them.
std::string logFilePath(const std::string& directory);

// The fields of a command line "--check FIELDS": what the agent would start
// with is checked, and nothing started. Empty for any other command line.
std::wstring checkedFields(const std::wstring& line);

// What the agent prints for a command line of "--help" or "--version" alone,
// before it exits with 0; empty for any other command line, which is run,
// checked or refused as above.
std::string hostInformation(const std::wstring& line);

}  // namespace VeltroVirtualChannel::hvd
