/*
 * Turns the single argument of a launcher into the settings the agent starts with, and answers the
 * options that start nothing. checkedFields strips the check option and hands back the bare
 * fields, which have the same form as a normal command line, so parseHostCommandLine serves both
 * cases. hostInformation holds the texts of the two informational options. The functions share no
 * state and report a mismatch through an empty result or false, so a caller can try them one after
 * the other.
 */
#include "CommandLine.h"

#include <vector>

#include "ZEDUzirevizuVovuvi/FileUtils.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace VeltroVirtualChannel::hvd {

// All checks run on local copies and `parsed` is filled only after the last one, which keeps it
// unchanged on failure. For example "/tmp/logs|Parlox|RDP" gives the folder "/tmp/logs", the
// client name "Parlox" and the protocol RDP, number 4. An unknown client or protocol name is no
// failure here: the lookups fall back to Unknown and NONE.
bool parseHostCommandLine(const std::wstring& line, HostCommandLine& parsed) {
    std::vector<std::wstring> fields;
    ZEDUzirevizuVovuvi::split(line, fields, L"|");
    if (fields.size() != 3) return false;
    std::vector<std::string> texts;
    for (const std::wstring& field : fields) {
        texts.push_back(ZEDUzirevizuVovuvi::toString(field));
        // An empty conversion of a field that was not empty is taken as the sign of malformed
        // text. A field that was empty to begin with passes this test.
        if (texts.back().empty() && !field.empty()) return false;
    }
    parsed.logDirectory = texts[0];
    // The names are kept as given next to the looked-up values, because checkConfiguration
    // compares the two to tell a misspelt name from a deliberate "Unknown" or "NONE".
    parsed.clientTypeName = texts[1];
    parsed.protocolName = texts[2];
    parsed.clientType = clientTypeFromName(texts[1]);
    parsed.protocol = protocolFromName(texts[2]);
    return true;
}

std::string logFilePath(const std::string& directory) {
    const std::string separator = ZEDUzirevizuVovuvi::FileUtils::FileSeparator();
    std::string path = directory;
    // With "/" as the separator, "/tmp/a" and "/tmp/a/" both give "/tmp/a/VirtualChannel.log".
    if (!ZEDUzirevizuVovuvi::endsWith(path, separator)) path += separator;
    return path + kLogFileName;
}

std::wstring checkedFields(const std::wstring& line) {
    // The trailing space is part of the option: "--check a|b|c" yields "a|b|c", while "--check"
    // alone yields an empty string, as does the option with nothing after the space.
    constexpr std::wstring_view option = L"--check ";
    return line.starts_with(option) ? line.substr(option.size()) : std::wstring();
}

namespace {

// The agent's help; its manual page is made from it.
constexpr const char* kHelp =
    "Usage: veltroruvevuri \"LOG_FOLDER|CLIENT|PROTOCOL\"\n"
    "   or: veltroruvevuri --check \"LOG_FOLDER|CLIENT|PROTOCOL\"\n"
    "   or: veltroruvevuri --help | --version\n"
    "\n"
    "The host-side channel agent of a unified-communications client in a hosted virtual desktop:\n"
    "it connects the client processes of CLIENT in this session to a peer agent at the far end of\n"
    "the channel of PROTOCOL, and carries their named streams both ways. A launcher starts it\n"
    "(veltro-client launch does it as one); it ends on its shutdown event (veltro-client shutdown),\n"
    "on SIGTERM or SIGINT, or when its last registered client process has exited.\n"
    "\n"
    "Fields, given as one argument, separated by '|':\n"
    "  LOG_FOLDER   an existing folder for the log file VirtualChannel.log\n"
    "  CLIENT       the client type: Unknown, Parlox, Roomaly or Sessiva; it names the agent's objects\n"
    "  PROTOCOL     the channel: TCPSocket (SockBridge, loaded from SockBridge/ in the user's data\n"
    "               folder, where the package's install.sh puts it), RDP (RdpBridge, the remote-desktop\n"
    "               session's dynamic virtual channel, loaded from RdpBridge/ there), CITRIX or VMWARE\n"
    "\n"
    "Options:\n"
    "  --check      check what the agent would start with, and start nothing: the log file (created\n"
    "               when missing), the log settings of the environment, the client and protocol\n"
    "               names, the channel library and its own configuration (for SockBridge its\n"
    "               SockBridge.conf and secret); each finding is a line, problems on standard error\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Any other command line, or one without exactly three fields, prints \"RuvEvuri: Wrong command\n"
    "line\" on standard error. Errors and warnings go to standard error as well as to the log; a log\n"
    "folder that cannot be used is reported there, and the agent then runs without a log file.\n"
    "\n"
    "Exit status:\n"
    "  0  the agent ran and ended as it was told (shutdown event, SIGTERM or SIGINT, last client\n"
    "     gone), or --help, --version, or --check found nothing wrong\n"
    "  1  the agent could not start, or --check found a problem besides the channel's (the log\n"
    "     file, its settings)\n"
    "  2  wrong command line\n"
    "  3  another agent of CLIENT runs in this session; this one did not start\n"
    "  4  --check: the agent would start, but without a working channel (the protocol, its\n"
    "     library or the library's configuration)\n"
    "\n"
    "Environment:\n"
    "  VELTRO_SESSION            the session whose named objects the agent uses (\"0\" when unset)\n"
    "  XDG_RUNTIME_DIR           the private folder of those objects (else /dev/shm)\n"
    "  XDG_DATA_HOME             the user's data folder (else $HOME/.local/share)\n"
    "  VELTRO_SOCKBRIDGE_CONFIG  SockBridge's configuration file (else SockBridge/SockBridge.conf\n"
    "                            in the user's data folder)\n"
    "  VELTRO_RDPBRIDGE_CONFIG   RdpBridge's configuration file (else RdpBridge/RdpBridge.conf\n"
    "                            in the user's data folder)\n"
    "  VELTRO_LOG_LEVEL          1 fatal to 6 trace (default 5)\n"
    "  VELTRO_LOG_MAX_BYTES      size at which the log file is rotated (default 10485760)\n"
    "  VELTRO_LOG_FILES          log files kept, the current one included (default 5)\n"
    "  VELTRO_COUNTERS           off: no message counters in the statistics\n"
    "\n"
    "veltro-client status and veltro-client stats show whether the agent is connected and, when\n"
    "not, why.\n";

}  // namespace

// The whole line must equal the option, so "--help" followed by anything else gives an empty
// string and is left to the other functions.
std::string hostInformation(const std::wstring& line) {
    if (line == L"--help") return kHelp;
    if (line == L"--version") return std::string("veltroruvevuri ") + kProductVersion + "\n";
    return {};
}

}  // namespace VeltroVirtualChannel::hvd
