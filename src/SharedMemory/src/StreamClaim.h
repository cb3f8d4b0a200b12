// Which agent serves a stream in the session. Agents of different client
// types share the session's named objects, and a stream's region is named by
// the stream alone; so that the peer of one client's agent never reaches the
// streams of another client, an agent claims the name of every stream it keeps
// for its client type, and refuses a stream that another client type's agent
// has claimed. A client attaches to a stream only when no other client type's
// agent holds it.
//
// A claim is a named object "Own.<client name>.<stream name>" held while the
// stream lives. Taking one first makes one's own and then looks for the
// others': two agents that claim one name at once both give it up, neither
// shares it.
#pragma once

#include <memory>
#include <string>

#include "veltro/os/NamedObjects.h"

class StreamClaim {
public:
    StreamClaim() = default;
    // Claims `stream` for the agent of `clientName`. Empty when the agent of
    // another client type holds it (`holder` then names that client type) or
    // when the claim cannot be made (`holder` empty).
    static StreamClaim take(const std::string& clientName, const std::string& stream, std::string& holder);
    // The client type, other than `clientName`, whose agent holds `stream`;
    // empty when there is none.
    static std::string otherHolder(const std::string& clientName, const std::string& stream);

    // Whether `name` (in any letter case) starts like a claim's object: no
    // stream may have such a name, or its region would stand for a claim.
    static bool isClaimName(const std::string& name);

    explicit operator bool() const { return static_cast<bool>(object_); }

private:
    explicit StreamClaim(veltro::os::FileMapping object) : object_(std::move(object)) {}
    veltro::os::FileMapping object_;
};
