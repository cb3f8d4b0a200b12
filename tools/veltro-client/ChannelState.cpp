/*
 * Turns the text of an agent's statistics snapshot into a ChannelState and words the reason when
 * the agent has no peer. Both current() and next() hand their reading to take(), which parses it
 * and remembers its generation; next() asks for what follows that generation, so the two share one
 * position. open() has to succeed before either is of use.
 */
#include "ChannelState.h"

#include <vector>

#include "Support.h"

namespace veltro::tool {

std::string ChannelState::whyNotConnected() const {
    // The order decides the wording: a failed library with problem "X" gives "no channel: X", a
    // loaded one with the same problem gives just "X". The connected state is not looked at here,
    // so callers test connected() first.
    if (failed()) return "no channel: " + (problem.empty() ? std::string("no reason given") : problem);
    if (loading()) return "the channel library is still loading";
    if (!problem.empty()) return problem;
    return "waiting for the peer agent";
}

std::string ChannelState::addressText() const {
    if (!listen.empty()) return "listening on " + listen;
    if (!connect.empty()) return "connecting to " + connect;
    return {};
}

ChannelState ChannelState::fromRecord(const StatsRecord& agent) {
    ChannelState channel;
    channel.state = agent.field("state");
    channel.library = agent.field("channel_library");
    channel.problem = agent.field("channel_problem");
    channel.peerVersion = agent.field("peer_version");
    channel.libraryVersion = agent.field("channel_library_version");
    channel.libraryWarning = agent.field("channel_library_warning");
    return channel;
}

bool ChannelStateReader::open(const std::string& clientName) { return reader_.open(statsRegionName(clientName)); }

std::optional<ChannelState> ChannelStateReader::current(uint32_t timeoutMs) { return take(reader_.read(true, timeoutMs)); }

std::optional<ChannelState> ChannelStateReader::next(uint32_t timeoutMs) {
    return take(reader_.readAfter(generation_, timeoutMs));
}

std::optional<ChannelState> ChannelStateReader::take(std::optional<StatsRegionReader::Reading> snapshot) {
    if (!snapshot) return std::nullopt;
    // Stored before parsing, so that next() moves past a snapshot even when it holds no agent
    // record.
    generation_ = snapshot->generation;
    std::optional<ChannelState> channel;
    const std::vector<StatsRecord> records = parseStatsText(snapshot->text);
    for (const StatsRecord& record : records) {
        if (record.kind == "agent") channel = ChannelState::fromRecord(record);
    }
    if (!channel) return std::nullopt;
    // A second pass, because fromRecord() builds a whole new state: addresses filled in earlier
    // would be lost if a channel record came before the agent's.
    for (const StatsRecord& record : records) {
        if (record.kind != "channel") continue;
        channel->listen = record.field("listen");
        channel->connect = record.field("connect");
    }
    return channel;
}

void noteWhenNotConnected(const std::string& clientName, const std::string& stream, uint32_t timeoutMs) {
    // A snapshot is asked for; a short wait, since the stream's own wait follows.
    constexpr uint32_t kLookMs = 1000;
    ChannelStateReader snapshots;
    if (!snapshots.open(clientName)) return;
    const std::optional<ChannelState> channel = snapshots.current(kLookMs);
    if (!channel || channel->connected()) return;
    note("the agent is not connected to a peer agent (" + channel->whyNotConnected() + "); waiting up to " +
         std::to_string(timeoutMs) + " ms for stream " + stream + " to come up");
}

}  // namespace veltro::tool
