// The commands about the agent itself: launch, shutdown, status, register.
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "ChannelState.h"
#include "Support.h"
#include "System.h"
#include "tools/toolkit/Toolkit.h"
#include "ZEDUzirevizuVovuvi/Message.h"

namespace veltro::tool {

namespace {

using client::AgentObject;

// The pause between two looks at a process or its marker; it also bounds how late these loops
// notice a stop request.
constexpr Milliseconds kPoll{20};
// How long `status` waits for a connected agent's answer when the agent
// publishes no statistics.
constexpr uint32_t kStatusAnswerMs = 5000;
// How long `status` and `launch` wait for a statistics snapshot.
constexpr uint32_t kStatusSnapshotMs = 2000;
// How long `launch` waits for the channel library to load once the agent has
// started.
constexpr uint32_t kLaunchLibraryWaitMs = 3000;
// When it has loaded: how long until the second look at its channel.
constexpr Milliseconds kLaunchSecondLook{200};

}  // namespace

// --------------------------------------------------------------------- launch

namespace {

// The agent's check of its command line found a problem that is not only its
// channel's: its log file or the log settings would be refused.
constexpr int kCheckRefused = 1;

// After a launch: waits a little for the channel library to load and warns
// when the agent has no channel, with the reason its statistics give.
void warnWithoutChannel(const std::string& clientName, const std::string& logDir) {
    ChannelStateReader snapshots;
    if (!snapshots.open(clientName)) return;
    const auto deadline = Clock::now() + Milliseconds(kLaunchLibraryWaitMs);
    std::optional<ChannelState> channel = snapshots.current(kLaunchLibraryWaitMs);
    while (channel && channel->loading() && !stopRequested()) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (auto next = snapshots.next(static_cast<uint32_t>(left))) channel = std::move(next);
        else break;
    }
    if (channel && channel->library == "loaded" && !channel->connected() && channel->problem.empty()) {
        // A loaded library tries its address at once: one more look shows
        // whether that failed.
        pause(kLaunchSecondLook);
        if (auto again = snapshots.current(kStatusSnapshotMs)) channel = std::move(again);
    }
    if (channel && !channel->libraryWarning.empty()) warning(shown(channel->libraryWarning));
    if (!channel || channel->connected()) return;
    if (channel->failed() || channel->loading() || !channel->problem.empty()) {
        warning("the agent runs, but " + channel->whyNotConnected() + " (see its log in " + logDir + ")");
    }
}

// launch --require-channel: waits up to `waitMs` for the agent to connect.
// An error that says why not when it has not.
bool waitForChannel(const std::string& clientName, uint32_t waitMs) {
    ChannelStateReader snapshots;
    if (!snapshots.open(clientName)) {
        error("the agent publishes no statistics: cannot tell whether its channel is up");
        return false;
    }
    const auto deadline = Clock::now() + Milliseconds(waitMs);
    std::optional<ChannelState> channel = snapshots.current(kStatusSnapshotMs);
    while (!(channel && channel->connected()) && !stopRequested()) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (auto next = snapshots.next(static_cast<uint32_t>(left))) channel = std::move(next);
    }
    if (channel && channel->connected()) return true;
    error("the agent runs, but is not connected to its peer after " + std::to_string(waitMs) +
          " ms: " + (channel ? channel->whyNotConnected() : std::string("its state is unknown")));
    return false;
}

}  // namespace

int launch(const LaunchOptions& options) {
    if (const uint32_t running = client::runningAgentProcessId(options.client); running != 0) {
        error("an agent of client " + options.client + " already runs in session " + sessionName() + " (process " +
              std::to_string(running) + ")");
        return kExitFailed;
    }
    const std::string agent = options.agent.empty() ? programFolder() + "/veltroruvevuri" : options.agent;
    if (!isExecutableFile(agent)) {
        error("'" + agent + "' is not an executable file" + (options.agent.empty() ? " (use --agent PATH)" : ""));
        return kExitFailed;
    }
    std::error_code failed;
    if (!std::filesystem::is_directory(options.logDir, failed)) {
        error("the log folder '" + options.logDir + "' does not exist");
        return kExitFailed;
    }
    const std::string logDir = std::filesystem::absolute(options.logDir, failed).lexically_normal().string();
    if (logDir.find('|') != std::string::npos) {
        error("the log folder '" + logDir + "' contains '|', which separates the agent's command-line fields");
        return kExitFailed;
    }
    const std::string output = options.output.empty() ? std::string(discardedOutput()) : options.output;
    if (!options.output.empty()) {
        if (const veltro::os::Status opened = canAppendTo(output); !opened) {
            error("cannot open '" + output + "' for the agent's output: " + opened.reason());
            return kExitFailed;
        }
    }

    const std::string commandLine = logDir + "|" + options.client + "|" + options.protocol;
    // What the agent would say of its log and settings only in its log, or
    // not at all without one, is said here, before anything starts. Only
    // the agent's own answer counts: a program that cannot check is started
    // and judged as before.
    if (Child::runCheck(agent, commandLine, false, options.timeoutMs) == kCheckRefused) {
        Child::runCheck(agent, commandLine, true, options.timeoutMs);
        error("the agent was not started: its check (" + agent + " --check) found the problems above");
        return kExitFailed;
    }

    // The start event exists before the agent, so that it finds it, and is
    // held until the agent has set it.
    veltro::os::Event started =
        veltro::os::Event::createOrOpen(client::agentObjectName(AgentObject::StartEvent, options.client), true, false);
    if (!started) {
        error("cannot create the start event in session " + sessionName());
        return kExitFailed;
    }
    started.reset();
    veltro::os::Result<Child> spawned = Child::startDetached(agent, commandLine, output);
    if (!spawned) {
        error("cannot start '" + agent + "': " + spawned.status().reason());
        return kExitFailed;
    }
    Child agentProcess = std::move(*spawned);
    const uint32_t pid = agentProcess.pid();
    const auto deadline = Clock::now() + Milliseconds(options.timeoutMs);
    for (;;) {
        if (started.wait(static_cast<uint32_t>(kPoll.count())) == veltro::os::WaitResult::Signaled) break;
        std::string how;
        if (int code = 0; agentProcess.ended(how, code)) {
            error("the agent (process " + std::to_string(pid) + ") ended with " + how +
                  " before it signalled its start; see its log in " + logDir);
            return kExitFailed;
        }
        if (stopRequested() || Clock::now() >= deadline) {
            agentProcess.stop(false);
            if (stopRequested()) {
                error("interrupted; the agent (process " + std::to_string(pid) + ") was stopped");
            } else {
                error("the agent (process " + std::to_string(pid) + ") did not signal its start within " +
                      std::to_string(options.timeoutMs) + " ms and was stopped; see its log in " + logDir);
            }
            return kExitFailed;
        }
    }
    std::printf("agent started, process id %u\n", static_cast<unsigned>(pid));
    std::fflush(stdout);
    if (options.requireChannelMs > 0) {
        return waitForChannel(options.client, options.requireChannelMs) ? kExitOk : kExitNoChannel;
    }
    warnWithoutChannel(options.client, logDir);
    return kExitOk;
}

// ------------------------------------------------------------------- shutdown

int shutdown(const ShutdownOptions& options) {
    // Read before the event is set: once the agent has given up its marker, the marker can no
    // longer tell which process to wait for.
    const uint32_t pid = requireAgent(options.client);
    if (pid == 0) return kExitFailed;
    // Held until the agent has gone: an event lives only while someone holds
    // it, and an agent that is still starting may not hold it yet.
    veltro::os::Event event =
        veltro::os::Event::createOrOpen(client::agentObjectName(AgentObject::ShutdownEvent, options.client), true, false);
    if (!event || !event.set()) {
        error("cannot set the shutdown event in session " + sessionName());
        return kExitFailed;
    }
    const auto deadline = Clock::now() + Milliseconds(options.timeoutMs);
    // Both have to hold. The marker can be gone while the process is still on its way out, and the
    // command promises that the process has ended. The loop tests this before the deadline, so an
    // agent that is already gone is a success even with a timeout of 0.
    const auto ended = [&] {
        return client::runningAgentProcessId(options.client) == 0 && !processAlive(static_cast<pid_t>(pid));
    };
    while (!ended()) {
        if (stopRequested()) {
            error("interrupted while waiting for the agent (process " + std::to_string(pid) + ") to end");
            return kExitFailed;
        }
        if (Clock::now() >= deadline) {
            error("the agent (process " + std::to_string(pid) + ") has not ended within " +
                  std::to_string(options.timeoutMs) + " ms");
            return kExitFailed;
        }
        pause(kPoll);
    }
    std::printf("agent of client %s (process %u) ended\n", options.client.c_str(), pid);
    return kExitOk;
}

// --------------------------------------------------------------------- status

int status(const StatusOptions& options) {
    const uint32_t pid = client::runningAgentProcessId(options.client);
    // {"client":...,"session":...,"running":...} and, for a running agent,
    // "pid", "connected", "peer_version" when connected, and what its
    // statistics say of the channel: "channel_library" (loading, loaded,
    // failed), "channel_listen" or "channel_connect" (its address) when the
    // library says, and, when not connected, "channel_problem" when it has one.
    const std::string jsonStart =
        "{\"client\":" + jsonString(options.client) + ",\"session\":" + jsonString(sessionName());
    if (pid == 0) {
        if (options.json) {
            std::printf("%s,\"running\":false}\n", jsonStart.c_str());
        } else {
            const std::string where = whereAgentsAreLookedFor();
            std::printf("no agent of client %s runs in session %s%s\n", options.client.c_str(), sessionName().c_str(),
                        where.empty() ? "" : (" (" + where + ")").c_str());
        }
        return kExitFailed;
    }
    // The snapshot tells at once whether the agent is connected, and why not.
    ChannelStateReader snapshots;
    std::optional<ChannelState> channel;
    const bool publishes = snapshots.open(options.client);
    if (publishes) channel = snapshots.current(kStatusSnapshotMs);
    std::optional<std::string> peer;
    if (channel && channel->connected()) peer = channel->peerVersion;

    if (!peer && (!channel || options.waitConnectedMs > 0)) {
        // Only an agent that is connected to its peer answers this request.
        Inbox<Fields> inbox;
        auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
        if (!attachInfo(info, options.client)) return kExitFailed;
        const uint32_t waitMs = options.waitConnectedMs > 0 ? options.waitConnectedMs : kStatusAnswerMs;
        const auto deadline = Clock::now() + Milliseconds(waitMs);
        auto askAgain = Clock::now();
        while (!peer && Clock::now() < deadline && !stopRequested()) {
            if (Clock::now() >= askAgain) {
                info->requestPeerVersion();
                askAgain = Clock::now() + kAskAgainEvery;
            }
            if (auto fields = inbox.next(std::min(deadline, askAgain))) {
                if (!fields->empty() && (*fields)[0] == "ChannelVersion") peer = fields->size() > 1 ? (*fields)[1] : "?";
            }
        }
        if (!peer && channel) channel = snapshots.current(kStatusSnapshotMs);
    }
    // An old copy of the library that an upgrade left behind.
    if (channel && !channel->libraryWarning.empty()) warning(shown(channel->libraryWarning));
    if (options.json) {
        std::string members = ",\"running\":true,\"pid\":" + std::to_string(pid) +
                              ",\"connected\":" + (peer ? "true" : "false");
        if (peer) members += ",\"peer_version\":" + jsonString(*peer);
        if (channel && !channel->library.empty()) members += ",\"channel_library\":" + jsonString(channel->library);
        if (channel && !channel->libraryVersion.empty()) {
            members += ",\"channel_library_version\":" + jsonString(channel->libraryVersion);
        }
        if (channel && !channel->libraryWarning.empty()) {
            members += ",\"channel_library_warning\":" + jsonString(channel->libraryWarning);
        }
        if (channel && !channel->listen.empty()) members += ",\"channel_listen\":" + jsonString(channel->listen);
        if (channel && !channel->connect.empty()) members += ",\"channel_connect\":" + jsonString(channel->connect);
        if (!peer && channel && !channel->problem.empty()) members += ",\"channel_problem\":" + jsonString(channel->problem);
        if (publishes && !channel) members += ",\"answering\":false";
        std::printf("%s%s}\n", jsonStart.c_str(), members.c_str());
    } else {
        const std::string address = channel ? channel->addressText() : std::string();
        const std::string where = address.empty() ? std::string() : ", " + shown(address);
        if (peer) {
            std::printf("agent of client %s in session %s: process %u%s, connected to a peer agent of version %s\n",
                        options.client.c_str(), sessionName().c_str(), pid, where.c_str(), shown(*peer).c_str());
        } else {
            // An agent that publishes statistics but gives none now is stuck.
            const std::string why =
                channel ? ": " + shown(channel->whyNotConnected())
                : publishes ? ": the agent does not answer (no statistics within " + std::to_string(kStatusSnapshotMs) +
                                  " ms; it may hang: see its log)"
                            : std::string();
            std::printf("agent of client %s in session %s: process %u%s, not connected to a peer agent%s\n",
                        options.client.c_str(), sessionName().c_str(), pid, where.c_str(), why.c_str());
        }
    }
    return peer || options.waitConnectedMs == 0 ? kExitOk : kExitFailed;
}

// ------------------------------------------------------------------- register

int registerClient(const RegisterOptions& options) {
    const uint32_t agentPid = requireAgent(options.client);
    if (agentPid == 0) return kExitFailed;
    // A negative type means that none was given; the type then follows from the client name. 0 is
    // a type like others and is passed on.
    const uint32_t type = options.type >= 0 ? static_cast<uint32_t>(options.type) : clientTypeOf(options.client);
    auto info = std::make_unique<client::InfoChannel>(options.client, client::InfoChannel::NotificationHandler{});
    if (!attachInfo(info, options.client)) return kExitFailed;
    const std::string registered = " as a client of type " + std::to_string(type) + " of the agent of " +
                                   options.client + " (process " + std::to_string(agentPid) + ")";

    // The three forms are tried in this order: a given process, a command to start, this process
    // itself. A process id wins when a command is given as well.
    if (options.pid != 0) {
        if (!processAlive(static_cast<pid_t>(options.pid))) {
            error("process " + std::to_string(options.pid) + " does not run");
            return kExitFailed;
        }
        if (!info->setClientInfo(options.pid, type)) {
            error("the agent did not take the registration");
            return kExitFailed;
        }
        std::printf("registered process %u%s\n", options.pid, registered.c_str());
        return kExitOk;
    }

    if (!options.command.empty()) {
        veltro::os::Result<Child> started = Child::startCommand(options.command);
        if (!started) {
            error("cannot start '" + options.command.front() + "': " + started.status().reason());
            return kExitFailed;
        }
        Child child = std::move(*started);
        // The command already runs at this point, since its process id is needed for the
        // registration. If the agent refuses, the child is asked to stop and is ended outright
        // when it has not gone after 5 s.
        if (!info->setClientInfo(child.pid(), type)) {
            error("the agent did not take the registration; stopping '" + options.command.front() + "'");
            child.stop(true);
            return kExitFailed;
        }
        note("registered process " + std::to_string(child.pid()) + " (" + options.command.front() + ")" + registered);
        // A stop request stays set, so without this flag the signal would be sent to the child
        // every 20 ms. The loop goes on after forwarding, because the child decides when it ends
        // and with which code.
        bool forwarded = false;
        for (;;) {
            std::string how;
            // The exit code of the command becomes that of this tool. ended() leaves code alone
            // when it has no status to read, and the failure set here then stands.
            if (int code = kExitFailed; child.ended(how, code)) {
                if (how.rfind("unknown", 0) == 0) error("lost track of process " + std::to_string(child.pid()) + ": " + how);
                return code;
            }
            if (stopRequested() && !forwarded) {
                forwarded = true;
                child.forwardStop(stopSignal());
            }
            std::this_thread::sleep_for(kPoll);
        }
    }

    const uint32_t self = currentProcessId();
    if (!info->setClientInfo(self, type)) {
        error("the agent did not take the registration");
        return kExitFailed;
    }
    std::printf("registered this process (%u)%s; the agent ends when it exits (Ctrl-C, SIGTERM)\n", self,
                registered.c_str());
    std::fflush(stdout);
    while (!stopRequested()) {
        pause(Milliseconds(200));
        // The marker is looked at about every 200 ms, so that this process does not outlive the
        // agent it is registered with. An agent that has gone is a normal end, like a stop
        // request.
        if (client::runningAgentProcessId(options.client) == 0) {
            note("the agent has ended");
            return kExitOk;
        }
    }
    return kExitOk;
}

}  // namespace veltro::tool
