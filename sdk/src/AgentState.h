// What an InfoChannel has heard of its agent. Internal to the SDK.
#pragma once

#include <atomic>
#include <string>

#include "veltro/client.hpp"

namespace veltro::client {

// What an InfoChannel has heard of its agent, shared with the streams that
// follow it, which may outlive the InfoChannel.
class AgentState {
public:
    AgentState(std::string clientName, Session session)
        : clientName_(std::move(clientName)), session_(std::move(session)) {}

    void channelUp() { channel_.store(Channel::Up); }
    void channelDown() {
        // Only a channel that was up goes down: a ChannelDown heard before
        // (the agent's start) says nothing about this client's streams.
        Channel expected = Channel::Up;
        channel_.compare_exchange_strong(expected, Channel::Down);
    }

    // Why the agent cannot carry anything: it ended, or its channel to its
    // peer went down; OK otherwise.
    Status health() const;
    // Whether the agent holds a message of stream `name` back because the
    // peer has no room for it, as its statistics (at most a second old) say.
    bool waitsForRoom(const std::string& name) const;

private:
    enum class Channel { Unknown, Up, Down };
    const std::string clientName_;
    const Session session_;
    std::atomic<Channel> channel_{Channel::Unknown};
};

}  // namespace veltro::client
