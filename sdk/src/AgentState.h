// What a client knows of its agent. Internal to the SDK.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/SharedMemory/src/StatsRegion.h"
#include "veltro/client.hpp"

namespace veltro::client {

class AgentEndWatch;

// What a client knows of its agent, shared by an InfoChannel with the streams
// that follow it, which may outlive the InfoChannel. Once it has found the
// agent, it learns the agent's end from the system (a thread sleeps until
// that process ends) and the channel's state from the word that the agent
// publishes in its statistics header, so that health() costs a few atomic
// loads. An agent of an earlier build publishes no state: then the
// ChannelUp and ChannelDown notifications that the InfoChannel hears count.
// After the agent's end, health() looks for the next agent of the name.
class AgentState {
public:
    AgentState(std::string clientName, Session session);
    ~AgentState();
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    // Finds the agent that runs now: its process and the state it publishes.
    // health() looks again while none was found, and after its end.
    void attach() const;

    void channelUp() { heard_.store(Heard::Up); }
    void channelDown() {
        // Only a channel that was up goes down: a ChannelDown heard before
        // (the agent's start) says nothing about this client's streams.
        Heard expected = Heard::Up;
        heard_.compare_exchange_strong(expected, Heard::Down);
    }

    // Why the agent cannot carry anything: it ended or is ending, or its
    // channel to its peer went down; OK otherwise.
    Status health() const;
    // Whether the agent holds a message of stream `name` back because the
    // peer has no room for it, as its statistics (at most a second old) say.
    bool waitsForRoom(const std::string& name) const;

private:
    enum class Heard { Unknown, Up, Down };
    // One agent process found running; not changed once published in
    // current_, but for `ended`.
    struct Found;
    Status ended() const;

    const std::string clientName_;
    const Session session_;
    std::atomic<Heard> heard_{Heard::Unknown};
    mutable std::mutex attachMutex_;
    // The agent found last; null before. Every one found is kept (and its
    // view stays mapped) until this object ends: a look may still use it.
    mutable std::atomic<const Found*> current_{nullptr};
    mutable std::vector<std::unique_ptr<Found>> found_;
};

}  // namespace veltro::client
