/*
 * Builds the messages a test sends as the peer, reads back what the agent sent, and records the
 * notifications it gives its clients. Bytes injected into the in-process channel are handled by
 * the agent, and the results show up in the channel's list of sent messages or in the notification
 * log. The log is filled by a callback, so a mutex guards it and a condition variable wakes
 * waiting tests. The agent holds a plain pointer to the channel and has to go before it.
 */
#include "AgentFixture.h"

#include "vc_agent/VCMessageFormat.h"

namespace veltro::test {

using namespace VirtualChannelAgent;

const std::string kOwnStreamList = "Basic-Generic-GenericUnReliable-LogCollection-Media-StringCipher-";

Bytes messageBytes(uint8_t code, const std::function<void(VCMessage&)>& fill) {
    VCMessage message;
    message.setType(code);
    if (fill) fill(message);
    // The size depends on the fields that were set, so it is asked for only after fill has run.
    Bytes bytes(message.getSize());
    message.serializeToArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

Bytes streamMessage(uint8_t code, const std::string& name, uint32_t type, uint32_t size) {
    return messageBytes(code, [&](VCMessage& m) {
        m.setStreamName(name);
        m.setStreamType(type);
        m.setStreamSize(size);
    });
}

Bytes routeMessage(const std::string& name, uint32_t type, uint32_t size, const std::string& payload) {
    return messageBytes(CTL_S_ROUTE, [&](VCMessage& m) {
        m.setStreamName(name);
        m.setStreamType(type);
        m.setStreamSize(size);
        m.setRouteData(payload.data(), static_cast<uint32_t>(payload.size()));
    });
}

std::shared_ptr<const VirtualChannelAgent::VCDataBlock> routeBlock(const std::string& payload) {
    return std::make_shared<const VirtualChannelAgent::VCDataBlock>(VirtualChannelAgent::ROUTE_DATA, payload.data(),
                                                                    static_cast<uint32_t>(payload.size()));
}

VCMessage parse(const Bytes& bytes) {
    VCMessage message;
    message.parseFromArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return message;
}

// info_ is declared last, so the mutex, the condition variable and the vector exist before the
// callback can run, and they outlive it.
NotificationLog::NotificationLog(const std::string& clientName)
    : info_(clientName, [this](const std::vector<std::string>& fields) {
          {
              std::lock_guard lock(mutex_);
              received_.push_back(fields);
          }
          changed_.notify_all();
      }) {}

std::vector<std::vector<std::string>> NotificationLog::all() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t NotificationLog::count(const std::vector<std::string>& fields) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(received_.begin(), received_.end(), fields));
}

bool NotificationLog::waitFor(const std::vector<std::string>& fields, std::size_t times,
                              std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // Notifications that came before the call count too, so a test may trigger one first and wait
    // afterwards; clear() starts the count anew.
    return changed_.wait_for(lock, deadline, [&] {
        return static_cast<std::size_t>(std::count(received_.begin(), received_.end(), fields)) >= times;
    });
}

void NotificationLog::clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

AgentTest::AgentTest() {
    EXPECT_TRUE(notifications.info().valid());
    agent = std::make_unique<Agent>(channel.get(), "hvda");
}

AgentTest::~AgentTest() { agent.reset(); }

std::vector<uint8_t> AgentTest::sentCodes() const {
    std::vector<uint8_t> codes;
    // The operation code is the fifth byte; a message too short to have one shows as 0xFF.
    for (const auto& sent : channel->sent()) codes.push_back(sent.bytes.size() > 4 ? sent.bytes[4] : 0xFF);
    return codes;
}

std::vector<VCMessage> AgentTest::sentWith(uint8_t code) const {
    std::vector<VCMessage> messages;
    for (const auto& sent : channel->sent()) {
        if (sent.bytes.size() > 4 && sent.bytes[4] == code) messages.push_back(parse(sent.bytes));
    }
    return messages;
}

bool AgentTest::waitSentCount(uint8_t code, std::size_t count, std::chrono::milliseconds deadline) const {
    return channel->waitSent(
        [&](const auto& sent) {
            std::size_t n = 0;
            for (const auto& s : sent) n += s.bytes.size() > 4 && s.bytes[4] == code ? 1 : 0;
            return n >= count;
        },
        deadline);
}

void AgentTest::fromPeer(const Bytes& bytes) {
    channel->inject(bytes);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(channel->drain());
}

void AgentTest::connect(bool withList) {
    fromPeer(messageBytes(CTL_CONNECT_READY, [&](VCMessage& m) {
        // Without a list the agent still has to connect, as the check below shows.
        if (withList) m.setSupportedStreams(kOwnStreamList);
        m.setVersion("2.0.0.1");
    }));
    ASSERT_TRUE(agent->isConnected());
}

}  // namespace veltro::test
