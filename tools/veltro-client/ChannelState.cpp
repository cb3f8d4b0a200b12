/*
 * Reads the state of an agent's channel from its statistics and puts it into words. After open(),
 * current() asks for a fresh snapshot and next() waits for a newer one; both pass through take(),
 * which picks the agent's line and remembers the snapshot's generation for the following next().
 */
#include "ChannelState.h"

#include <vector>

#include "Support.h"

namespace veltro::tool {

std::string ChannelState::whyNotConnected() const {
    // The library's own state goes before its problem, so a failed library reads as "no channel:
    // ..." and not as a bare reason.
    if (failed()) return "no channel: " + (problem.empty() ? std::string("no reason given") : problem);
    if (loading()) return "the channel library is still loading";
    if (!problem.empty()) return problem;
    return "waiting for the peer agent";
}

ChannelState ChannelState::fromRecord(const StatsRecord& agent) {
    ChannelState channel;
    channel.state = agent.field("state");
    channel.library = agent.field("channel_library");
    channel.problem = agent.field("channel_problem");
    channel.peerVersion = agent.field("peer_version");
    return channel;
}

bool ChannelStateReader::open(const std::string& clientName) { return reader_.open(statsRegionName(clientName)); }

std::optional<ChannelState> ChannelStateReader::current(uint32_t timeoutMs) { return take(reader_.read(true, timeoutMs)); }

std::optional<ChannelState> ChannelStateReader::next(uint32_t timeoutMs) {
    return take(reader_.readAfter(generation_, timeoutMs));
}

std::optional<ChannelState> ChannelStateReader::take(std::optional<StatsRegionReader::Reading> snapshot) {
    if (!snapshot) return std::nullopt;
    // Stored even when the text holds no agent line; otherwise next() would be given the same
    // snapshot again.
    generation_ = snapshot->generation;
    for (const StatsRecord& record : parseStatsText(snapshot->text)) {
        if (record.kind == "agent") return ChannelState::fromRecord(record);
    }
    return std::nullopt;
}

void noteWhenNotConnected(const std::string& clientName, const std::string& stream, uint32_t timeoutMs) {
    // A snapshot is asked for; a short wait, since the stream's own wait follows.
    constexpr uint32_t kLookMs = 1000;
    ChannelStateReader snapshots;
    // This is only a hint for people: without statistics the stream's wait goes ahead unannounced.
    if (!snapshots.open(clientName)) return;
    const std::optional<ChannelState> channel = snapshots.current(kLookMs);
    if (!channel || channel->connected()) return;
    note("the agent is not connected to a peer agent (" + channel->whyNotConnected() + "); waiting up to " +
         std::to_string(timeoutMs) + " ms for stream " + stream + " to come up");
}

}  // namespace veltro::tool
