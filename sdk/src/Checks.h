// What the SDK checks before it makes anything, and the session its objects
// live in. Internal to the SDK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "veltro/client.hpp"
#include "veltro/os/NamedObjects.h"

namespace veltro::client {

// Checks a session name and makes the calling thread live in it while the
// object attaches. No name leaves the thread in its session.
class SessionScope {
public:
    explicit SessionScope(const Session& session) : name_(session.name) {
        if (!name_.empty() && veltro::os::isValidSessionName(name_)) scope_.emplace(name_);
    }
    Status status() const {
        if (name_.empty() || scope_) return {};
        return {VELTRO_E_INVALID_ARGUMENT,
                "'" + name_ + "' is not a session name (letters, digits, '-' and '_', at most 32)"};
    }

private:
    std::string name_;
    std::optional<veltro::os::ScopedThreadSession> scope_;
};

// Why `name` is no stream name; OK when it is one.
Status checkStreamName(const std::string& name);
// Why a stream of `name` and `size` cannot be; OK when it can.
Status checkStream(const std::string& name, uint32_t size);
// The failure to attach to the region of a stream.
Status attachFailed(const std::string& name, uint32_t size);
// Whether the agent of `clientName` runs in the calling thread's session.
bool agentRuns(const std::string& clientName);

}  // namespace veltro::client
