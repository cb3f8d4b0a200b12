/*
 * Runs the checks in a fixed order, log file, client name, protocol and then channel library, and
 * turns their results into one exit code. checkConfiguration passes a single Findings object
 * through them; it prints each result at once and counts the errors and warnings. A problem in one
 * area does not stop the next, so one run shows them all. The counts are read only at the end, by
 * finish.
 */
#include "ConfigurationCheck.h"

#include <algorithm>
#include <string>
#include <vector>

#include "HostNames.h"
#include "HvdVirtualChannelLoader.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Process.h"

namespace VeltroVirtualChannel::hvd {

namespace {

// The most bytes of a channel library's check report.
constexpr uint32_t kReportCapacity = 1024;

// Channel errors are counted twice, once in their own counter and once among all errors, so
// errors_ is never smaller than channelErrors_. finish relies on this.
class Findings {
public:
    void ok(const std::string& line) { veltro::os::showText("ok: " + line + "\n", L"RuvEvuri"); }
    void warning(const std::string& line) {
        ++warnings_;
        veltro::os::writeStandardError("warning: " + line);
    }
    void error(const std::string& line) {
        ++errors_;
        veltro::os::writeStandardError("error: " + line);
    }
    // A problem that leaves the agent without a working channel, and only that.
    void channelError(const std::string& line) {
        // The call to error below does the general count and the printing; this counter only
        // records that the error belongs to the channel.
        ++channelErrors_;
        error(line);
    }
    int finish(const std::string& clientName) const {
        // Gives "1 error" but "0 errors" and "2 errors".
        const auto count = [](unsigned n, const char* what) {
            return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
        };
        const std::string counts = count(errors_, "error") + ", " + count(warnings_, "warning");
        // More errors than channel errors means at least one lies elsewhere, and that outranks the
        // channel. With 2 errors of which 1 is the channel's the result is kExitNotStarted; with 1
        // and 1 it is kExitCheckNoChannel.
        if (errors_ > channelErrors_) {
            veltro::os::writeStandardError("the agent of client " + clientName + " would not start as configured: " + counts);
            return kExitNotStarted;
        }
        if (channelErrors_ > 0) {
            veltro::os::writeStandardError("the agent of client " + clientName + " would start without a channel: " + counts);
            return kExitCheckNoChannel;
        }
        veltro::os::showText("the agent of client " + clientName + " would start as configured: " + counts + "\n",
                             L"RuvEvuri");
        return kExitEnded;
    }

private:
    unsigned errors_ = 0;
    unsigned channelErrors_ = 0;
    unsigned warnings_ = 0;
};

// Each step needs the one before: without a loaded library there is no factory to look for, and
// without a factory its configuration does not matter. Only the version finding lets the check go
// on, as a warning. The loader is local and unloads the library on return, so `check` must not
// outlive this function.
void checkChannelLibrary(ChannelProtocol protocol, Findings& findings) {
    // No logging is configured: the loader's own lines go nowhere, its
    // reason comes back as text.
    HvdVirtualChannelLoader loader(protocol);
    if (!loader.loaded()) {
        findings.channelError("no channel: " + loader.failureReason());
        return;
    }
    if (!loader.hasFactory()) {
        findings.channelError(std::string("the channel library of ") + protocolName(protocol) + " has no factory CreateInstance");
        return;
    }
    if (const std::string problem = loader.versionProblem(); !problem.empty()) {
        findings.warning(problem);
    } else {
        findings.ok(std::string("the channel library of ") + protocolName(protocol) + " loads, version " +
                    loader.libraryVersion());
    }
    ChannelCheckFn check = loader.channelCheck();
    if (check == nullptr) {
        findings.ok("the channel library has no check of its own configuration");
        return;
    }
    char buffer[kReportCapacity];
    // Starts at 0 so that a library that leaves it untouched yields an empty report, with no
    // uninitialised bytes read.
    uint32_t length = 0;
    const bool startable = check(buffer, sizeof buffer, &length) == 1;
    // The length comes from the library and is capped at the buffer size; the text needs no
    // terminating zero.
    const std::string report(buffer, std::min(length, kReportCapacity));
    if (startable) {
        findings.ok("the channel " + report);
    } else {
        findings.channelError("the channel would not start: " + (report.empty() ? std::string("it gave no reason") : report));
    }
}

}  // namespace

int checkConfiguration(const HostCommandLine& parsed) {
    Findings findings;
    const std::string log = logFilePath(parsed.logDirectory);
    std::vector<std::string> problems;
    if (VirtualChannelLogger_check(log, problems)) {
        findings.ok("log file " + log);
    } else {
        // These count as errors outside the channel, so any one of them leads to kExitNotStarted.
        for (const std::string& problem : problems) findings.error(problem);
    }

    const std::string clientName = ZEDUzirevizuVovuvi::VDIClientInfo::clientName(parsed.clientType);
    // A name that was not recognised has become Unknown, whose own name differs from the one
    // given. The agent can still run, hence a warning.
    if (clientName != parsed.clientTypeName) {
        findings.warning("client '" + parsed.clientTypeName + "' is none of Unknown, Parlox, Roomaly, Sessiva (the " +
                         "names are case-sensitive): the agent runs as client " + clientName);
    } else {
        findings.ok("client " + clientName);
    }

    if (parsed.protocol == NONE) {
        // NONE stands both for the name "NONE" and for an unrecognised one; only the text as given
        // separates the two.
        if (parsed.protocolName == protocolName(NONE)) {
            findings.ok("protocol NONE: the agent runs without a channel");
        } else {
            findings.channelError("protocol '" + parsed.protocolName + "' is none of TCPSocket, RDP, CITRIX, VMWARE, NONE (the " +
                           "names are case-sensitive): the agent would run without a channel");
        }
    } else {
        checkChannelLibrary(parsed.protocol, findings);
    }
    return findings.finish(clientName);
}

}  // namespace VeltroVirtualChannel::hvd
