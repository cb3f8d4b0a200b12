// What the agent's statistics snapshot says of its channel: connected, or
// why not (the channel library still loading, failed and why, or what keeps
// a loaded library from its peer). status, stats and launch say it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/SharedMemory/src/StatsRegion.h"

namespace veltro::tool {

struct ChannelState {
    std::string state;        // connected, available or down
    std::string library;      // loading, loaded or failed; empty from an agent that does not say
    std::string problem;      // why there is no working channel; may be empty
    std::string peerVersion;  // while connected
    std::string libraryVersion;  // the channel library's; empty when it does not say
    std::string libraryWarning;  // why the library may not fit the agent (older, of no version)
    std::string listen;       // the channel library's figures: where it listens, once it does
    std::string connect;      // or where it connects to

    bool connected() const { return state == "connected"; }
    bool loading() const { return library == "loading"; }
    bool failed() const { return library == "failed"; }
    // Why the agent is not connected, in words: "no channel: <reason>", the
    // library's problem, "the channel library is still loading" or "waiting
    // for the peer agent".
    std::string whyNotConnected() const;
    // "listening on 127.0.0.1:47001", "connecting to ...", or empty.
    std::string addressText() const;
    // The snapshot's agent line, read.
    static ChannelState fromRecord(const StatsRecord& agent);
};

// The channel state in the snapshots of one agent, read as they come.
class ChannelStateReader {
public:
    // False when the agent publishes no snapshot.
    bool open(const std::string& clientName);
    // A fresh snapshot's state (the agent is asked for one), within `timeoutMs`.
    std::optional<ChannelState> current(uint32_t timeoutMs);
    // The state of the snapshot after the last one read, within `timeoutMs`.
    std::optional<ChannelState> next(uint32_t timeoutMs);

private:
    std::optional<ChannelState> take(std::optional<StatsRegionReader::Reading> snapshot);

    StatsRegionReader reader_;
    uint64_t generation_ = 0;
};

// Before a command waits for a stream: says so on standard error when the
// agent of `clientName` is not connected to its peer, and why, so that the
// wait is not a silent one.
void noteWhenNotConnected(const std::string& clientName, const std::string& stream, uint32_t timeoutMs);

}  // namespace veltro::tool
