// veltro-client: what a client application does with the agent, from the
// command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"

namespace {

const std::wstring kObjectPrefix = L"Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_";

bool knownClient(const std::string& name) {
    for (uint32_t type = 0; type <= 3; ++type) {
        if (ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type) == name) return true;
    }
    return false;
}

std::wstring objectName(const std::string& kind, const std::string& client) {
    return kObjectPrefix + ZEDUzirevizuVovuvi::toWideString(kind + "_" + client);
}

// Starts the agent as a launcher does: creates the start event, starts the
// agent with its three-field command line and waits until the agent sets it.
int launch(const std::string& agent, const std::string& logDir, const std::string& client,
           const std::string& protocol, unsigned timeoutMs) {
    veltro::os::Event started = veltro::os::Event::createOrOpen(objectName("start_event", client), true, false);
    if (!started) {
        std::fprintf(stderr, "veltro-client: cannot create the start event\n");
        return 1;
    }
    started.reset();
    std::string commandLine = logDir + "|" + client + "|" + protocol;
    uint32_t pid = veltro::os::startProcess(ZEDUzirevizuVovuvi::toWideString(agent),
                                            ZEDUzirevizuVovuvi::toWideString(commandLine));
    if (pid == 0) {
        std::fprintf(stderr, "veltro-client: cannot start %s\n", agent.c_str());
        return 1;
    }
    if (started.wait(timeoutMs) != veltro::os::WaitResult::Signaled) {
        std::fprintf(stderr, "veltro-client: agent %u did not signal its start within %u ms\n", pid, timeoutMs);
        return 1;
    }
    std::printf("agent started, process id %u\n", pid);
    return 0;
}

int shutdown(const std::string& client) {
    veltro::os::Event event = veltro::os::Event::createOrOpen(objectName("shutdown", client), true, false);
    if (!event || !event.set()) {
        std::fprintf(stderr, "veltro-client: cannot set the shutdown event\n");
        return 1;
    }
    std::printf("shutdown requested for %s\n", client.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"veltro-client: talk to the channel agent of this session (VELTRO_SESSION)"};
    app.require_subcommand(1);
    std::string client = "Parlox";
    auto clientCheck = CLI::Validator(
        [](std::string& value) { return knownClient(value) ? std::string() : "unknown client: " + value; },
        "Unknown|Parlox|Roomaly|Sessiva");

    auto* launchCommand = app.add_subcommand("launch", "start an agent as a launcher does and wait for its start");
    std::string agent = "veltroruvevuri";
    std::string logDir;
    std::string protocol = "TCPSocket";
    unsigned timeoutMs = 10000;
    launchCommand->add_option("--agent", agent, "path of the agent executable")->required();
    launchCommand->add_option("--log-dir", logDir, "the agent's log folder")->required();
    launchCommand->add_option("--client", client, "client type name")->check(clientCheck);
    launchCommand->add_option("--protocol", protocol, "CITRIX, VMWARE or TCPSocket");
    launchCommand->add_option("--timeout", timeoutMs, "milliseconds to wait for the start event");

    auto* shutdownCommand = app.add_subcommand("shutdown", "ask the agent of a client to end");
    shutdownCommand->add_option("--client", client, "client type name")->check(clientCheck);

    CLI11_PARSE(app, argc, argv);
    if (launchCommand->parsed()) return launch(agent, logDir, client, protocol, timeoutMs);
    if (shutdownCommand->parsed()) return shutdown(client);
    return 1;
}
