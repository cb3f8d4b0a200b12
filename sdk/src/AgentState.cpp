/*
 * Answers, for the streams that follow an agent, whether it can still carry anything and whether
 * it holds a message back for lack of room. Both answers look into the agent's session, and
 * health() adds the channel state that channelUp() and channelDown() leave behind.
 */
#include "AgentState.h"

#include "Checks.h"
#include "src/SharedMemory/src/StatsRegion.h"

namespace veltro::client {

namespace {

// How long a writer whose write was not taken looks at the agent's
// statistics to tell why.
constexpr uint32_t kStatsLookMs = 200;

}  // namespace

Status AgentState::health() const {
    {
        SessionScope scope(session_);
        // A session name that fails its check skips this look, so it is not reported as an ended
        // agent.
        if (scope.status() && !agentRuns(clientName_)) {
            return {VELTRO_E_AGENT_ENDED, "the agent of client " + clientName_ + " ended"};
        }
    }
    if (channel_.load() == Channel::Down) {
        return {VELTRO_E_CHANNEL_DOWN, "the channel of the agent of client " + clientName_ + " to its peer went down"};
    }
    return {};
}

bool AgentState::waitsForRoom(const std::string& name) const {
    SessionScope scope(session_);
    if (!scope.status()) return false;
    StatsRegionReader reader;
    if (!reader.open(statsRegionName(clientName_))) return false;
    const auto snapshot = reader.read(false, kStatsLookMs);
    if (!snapshot) return false;
    for (const StatsRecord& record : parseStatsText(snapshot->text)) {
        if (record.kind == "stream" && record.field("name") == name) return record.number("waiting_for_room_ms") > 0;
    }
    return false;
}

}  // namespace veltro::client
