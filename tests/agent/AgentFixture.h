// A live agent on a channel whose far end the test plays, and a client on its
// INFO regions that collects every notification.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/channellibs/InProcess/InProcessChannel.h"
#include "tests/support/TestSupport.h"
#include "tools/toolkit/Toolkit.h"
#include "vc_agent/VirtualChannelAgent.h"

namespace veltro::test {

using Bytes = std::vector<uint8_t>;
using VirtualChannelAgent::VCMessage;

// The bytes of a message with operation `code`, filled by `fill`.
Bytes messageBytes(uint8_t code, const std::function<void(VCMessage&)>& fill = {});
// A message with stream name, type and size (and optionally route data).
Bytes streamMessage(uint8_t code, const std::string& name, uint32_t type, uint32_t size);
Bytes routeMessage(const std::string& name, uint32_t type, uint32_t size, const std::string& payload);
VCMessage parse(const Bytes& bytes);
// A route block carrying `payload`, as the agent queues one from the peer.
std::shared_ptr<const VirtualChannelAgent::VCDataBlock> routeBlock(const std::string& payload);
// "Basic-Generic-GenericUnReliable-LogCollection-Media-StringCipher-"
extern const std::string kOwnStreamList;

// Collects the INFO notifications of a client name.
class NotificationLog {
public:
    explicit NotificationLog(const std::string& clientName);
    std::vector<std::vector<std::string>> all() const;
    std::size_t count(const std::vector<std::string>& fields) const;
    bool waitFor(const std::vector<std::string>& fields, std::size_t times = 1,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) const;
    void clear();
    client::InfoChannel& info() { return info_; }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::string>> received_;
    client::InfoChannel info_;
};

// Collects what a client reads from a stream that the agent writes.
class Received {
public:
    void add(const std::string& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    bool waitCount(std::size_t n) {
        return waitUntil([&] { return all().size() >= n; }, std::chrono::milliseconds(15000));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

class AgentTest : public ::testing::Test {
protected:
    AgentTest();
    ~AgentTest() override;

    // The operation codes of the messages the agent sent, in order.
    std::vector<uint8_t> sentCodes() const;
    // Messages with `code` that the agent sent.
    std::vector<VCMessage> sentWith(uint8_t code) const;
    bool waitSentCount(uint8_t code, std::size_t count,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) const;
    // Delivers bytes from the peer and waits until the agent has handled them.
    void fromPeer(const Bytes& bytes);
    // The peer answers the agent's handshake: the agent is connected after.
    void connect(bool withList = true);
    // Destroys the agent now (tests of tear-down).
    void destroyAgent() { agent.reset(); }

    LogCapture log;
    NotificationLog notifications{"Unknown"};
    std::unique_ptr<channels::InProcessChannel> channel = channels::InProcessChannel::makeAlone();
    std::unique_ptr<VirtualChannelAgent::Agent> agent;
};

}  // namespace veltro::test
