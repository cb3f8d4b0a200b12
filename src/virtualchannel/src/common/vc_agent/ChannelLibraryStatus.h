// What the host knows of its channel library, for the statistics snapshot:
// still loading, loaded, or failed and why. A loaded library may say itself
// what keeps its channel from the peer (its optional ChannelProblem export).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "VeltroVirtualChannel/VirtualChannel.h"

namespace VirtualChannelAgent {

class ChannelLibraryStatus {
public:
    enum class State { Loading, Loaded, Failed };

    // The library gave a channel; `problemFn` (null: the library has none)
    // reports on it.
    void loaded(ChannelProblemFn problemFn);
    // No channel: `reason` says why, in a line.
    void failed(std::string reason);
    // The loaded library's version (empty: it does not say) and, when it may
    // not fit the agent (older, or of no version), why, in a line.
    void setVersion(std::string version, std::string warning);
    std::string version() const;
    std::string versionWarning() const;

    State state() const;
    // "loading", "loaded" or "failed".
    const char* stateName() const;
    // Why there is no working channel: the failure's reason, or what the
    // loaded library says of `channel` (empty when nothing is wrong). The
    // caller keeps `channel` alive for the call.
    std::string problem(VeltroVirtualChannel::VirtualChannel* channel) const;

private:
    mutable std::mutex mutex_;
    State state_ = State::Loading;
    std::string reason_;
    ChannelProblemFn problemFn_ = nullptr;
    std::string version_;
    std::string versionWarning_;
};

}  // namespace VirtualChannelAgent
