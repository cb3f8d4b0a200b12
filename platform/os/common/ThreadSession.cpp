/*
 * Stores the calling thread's session name, lastingly or for a scope, without applying
 * isValidSessionName to it.
 */
#include "ThreadSession.h"

#include "veltro/os/NamedObjects.h"

namespace veltro::os {

bool isValidSessionName(const std::string& session) {
    if (session.size() > 32) return false;
    for (char c : session) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    // An empty name skips the loop and passes.
    return true;
}

void setThreadSession(const std::string& session) { detail::ThreadSessionSlot::set(session); }

ScopedThreadSession::ScopedThreadSession(const std::string& session) : previous_(detail::ThreadSessionSlot::get()) {
    detail::ThreadSessionSlot::set(session);
}

// Must run on the constructing thread, whose slot it restores; nested scopes must end in reverse
// order.
ScopedThreadSession::~ScopedThreadSession() { detail::ThreadSessionSlot::set(previous_); }

}  // namespace veltro::os
