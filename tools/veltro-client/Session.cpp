// Where veltro-client finds its agent: the session, the client names, the
// running agent and its INFO regions; deadlines and pauses.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "Support.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "tools/toolkit/Toolkit.h"
#include "veltro/os/NamedObjects.h"

namespace veltro::tool {

Clock::time_point deadlineAfter(uint32_t milliseconds) {
    // Zero means no limit. The result is then the largest time point, to which nothing may be
    // added without overflow.
    return milliseconds == 0 ? Clock::time_point::max() : Clock::now() + Milliseconds(milliseconds);
}

bool attachInfo(const std::unique_ptr<client::InfoChannel>& info, const std::string& clientName) {
    if (info->valid()) return true;
    error("cannot attach to the INFO regions of client " + clientName + " in session " + sessionName());
    return false;
}

// installStopSignals, stopRequested, stopSignal and programFolder: the
// system's own, in posix/System.cpp and win32/System.cpp; processAlive in
// Child.cpp.

void pause(Milliseconds duration) {
    const auto until = Clock::now() + duration;
    while (!stopRequested()) {
        const auto now = Clock::now();
        if (now >= until) return;
        // Sleeps in slices of at most 20 ms so that a stop request ends the pause early: 50 ms is
        // slept as about 20, 20 and 10.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, Milliseconds(20)));
    }
}

std::string sessionName() {
    const char* value = std::getenv("VELTRO_SESSION");
    // Unset and empty both mean session "0", so the name is never empty.
    return value == nullptr || *value == '\0' ? std::string("0") : std::string(value);
}

std::string sessionProblem() {
    const std::string session = sessionName();
    // No test for an empty name is needed, as sessionName() never returns one. The ranges are
    // spelled out, so the locale has no say in what counts as a letter.
    bool ok = session.size() <= 32;
    for (char c : session) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (ok) return {};
    return "VELTRO_SESSION '" + session + "' is not a session name (letters, digits, '-' and '_', at most 32)";
}

bool isKnownClientName(const std::string& name) {
    for (uint32_t type = 0; type <= 3; ++type) {
        if (ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type) == name) return true;
    }
    return false;
}

// An unknown name also gives 0, the same as the name of type 0; only isKnownClientName() tells the
// two apart.
uint32_t clientTypeOf(const std::string& name) {
    for (uint32_t type = 0; type <= 3; ++type) {
        if (ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type) == name) return type;
    }
    return 0;
}

std::string whereAgentsAreLookedFor() {
    const std::string folder = veltro::os::sessionObjectFolder(sessionName());
    // With no folder to name, the result is empty and requireAgent() leaves the hint out of its
    // message.
    if (folder.empty()) return {};
    return "looked for in " + folder + ": an agent started with another VELTRO_SESSION or XDG_RUNTIME_DIR is not seen";
}

uint32_t requireAgent(const std::string& clientName) {
    // Process id 0 stands for no running agent. The error is printed here, so a caller that gets 0
    // only has to return its failure code.
    const uint32_t pid = client::runningAgentProcessId(clientName);
    if (pid == 0) {
        const std::string where = whereAgentsAreLookedFor();
        error("no agent of client " + clientName + " runs in session " + sessionName() +
              " (start one with 'veltro-client launch'" + (where.empty() ? "" : "; " + where) + ")");
    }
    return pid;
}

}  // namespace veltro::tool
