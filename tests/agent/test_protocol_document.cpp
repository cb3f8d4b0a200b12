// The worked examples of docs/protocol.md, byte for byte: each message the
// document shows is what the code builds from the fields it names, and each
// answer it shows is what a live agent sends.
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>

#include "AgentFixture.h"
#include "ProtocolDoc.h"
#include "vc_agent/VCMessageFormat.h"

using namespace veltro::test;
using namespace VirtualChannelAgent;

namespace {

// The document's examples: a fenced block whose info string is "hex NAME"
// holds the bytes of the example NAME as two-digit hex numbers.
std::map<std::string, Bytes> documentExamples() {
    std::map<std::string, Bytes> examples;
    std::istringstream text(kProtocolDocument);
    std::string line;
    std::string name;
    bool inside = false;
    while (std::getline(text, line)) {
        if (!inside && line.rfind("```hex ", 0) == 0) {
            name = line.substr(7);
            examples[name];
            inside = true;
        } else if (inside && line.rfind("```", 0) == 0) {
            inside = false;
        } else if (inside) {
            std::istringstream numbers(line);
            std::string number;
            while (numbers >> number) {
                EXPECT_EQ(number.size(), 2u) << name << ": " << line;
                examples[name].push_back(static_cast<uint8_t>(std::stoul(number, nullptr, 16)));
            }
        }
    }
    EXPECT_FALSE(inside) << "an example block is not closed";
    return examples;
}

// The bytes as the document writes them, to paste when the format changes.
std::string hexLines(const Bytes& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char number[4];
        std::snprintf(number, sizeof(number), "%02x", bytes[i]);
        text += number;
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ";
    }
    return text;
}

class ProtocolDocument : public AgentTest {
protected:
    // The example NAME, which must exist.
    const Bytes& example(const std::string& name) {
        const auto found = examples_.find(name);
        if (found == examples_.end()) {
            ADD_FAILURE() << "docs/protocol.md has no example '" << name << "'";
            static const Bytes none;
            return none;
        }
        return found->second;
    }
    void expectExample(const std::string& name, const Bytes& actual) {
        EXPECT_EQ(example(name), actual) << "example '" << name << "' should read:\n" << hexLines(actual);
    }
    // The agent's messages with `code` that carry the stream `name`.
    std::vector<Bytes> sentAbout(uint8_t code, const std::string& name) {
        std::vector<Bytes> found;
        for (const auto& sent : channel->sent()) {
            const VCMessage message = parse(sent.bytes);
            if (message.getType() == code && message.hasStreamName() && message.getStreamName() == name)
                found.push_back(sent.bytes);
        }
        return found;
    }

private:
    std::map<std::string, Bytes> examples_ = documentExamples();
};

const std::string kStream = "Media0000000001";
constexpr uint32_t kStreamSize = 65536;

}  // namespace

TEST_F(ProtocolDocument, MessageFormatExamplesAreWhatTheCodeBuilds) {
    expectExample("connect", messageBytes(CTL_CONNECT));
    expectExample("stream-name-abc", messageBytes(CTL_S_CREATE, [](VCMessage& m) { m.setStreamName("abc"); }));
    expectExample("stream-size-65536", messageBytes(CTL_S_CREATE, [](VCMessage& m) { m.setStreamSize(65536); }));
}

TEST_F(ProtocolDocument, HandshakeIsWhatTheAgentAnswers) {
    fromPeer(example("connect"));
    ASSERT_EQ(channel->sent().size(), 1u);
    expectExample("connect-ready", channel->sent()[0].bytes);

    channel->clearSent();
    fromPeer(example("connect-ready"));
    ASSERT_TRUE(agent->isConnected());
    ASSERT_FALSE(channel->sent().empty());
    expectExample("connected", channel->sent()[0].bytes);
}

TEST_F(ProtocolDocument, StreamSetUpAndRouteAreWhatTheAgentDoes) {
    expectExample("peer-s-create", streamMessage(CTL_S_CREATE, kStream, STREAM_READ, kStreamSize));
    expectExample("peer-s-created", streamMessage(CTL_S_CREATED, kStream, STREAM_READ, kStreamSize));
    expectExample("peer-s-route", routeMessage(kStream, STREAM_READ, kStreamSize, "hello"));
    expectExample("peer-s-credit", messageBytes(CTL_S_CREDIT, [](VCMessage& m) {
                      m.setStreamName("Basic0000000001");
                      m.setStreamType(STREAM_WRITE);
                      m.setStreamSize(kStreamSize);
                      m.setCredit(1, 5);
                  }));

    fromPeer(example("connect-ready"));
    ASSERT_TRUE(agent->isConnected());

    // The peer's READ stream: the agent makes its WRITE counterpart and
    // announces it.
    fromPeer(example("peer-s-create"));
    ASSERT_TRUE(waitUntil([&] { return !sentAbout(CTL_S_CREATE, kStream).empty(); }));
    expectExample("agent-s-create", sentAbout(CTL_S_CREATE, kStream).front());

    // Confirmed: the stream is up, and what the peer routes reaches a reader.
    Received received;
    veltro::client::StreamReader reader(kStream, kStreamSize, [&](const std::string& m) { received.add(m); });
    ASSERT_TRUE(reader.valid());
    fromPeer(example("peer-s-created"));
    ASSERT_TRUE(notifications.waitFor({"StreamUp", kStream + " READ"}));
    fromPeer(example("peer-s-route"));
    ASSERT_TRUE(received.waitCount(1));
    EXPECT_EQ(received.all(), std::vector<std::string>{"hello"});
    // The peer announced flow control in its handshake: the room of the
    // payload comes back.
    ASSERT_TRUE(waitUntil([&] { return !sentAbout(CTL_S_CREDIT, kStream).empty(); }));
    expectExample("agent-s-credit", sentAbout(CTL_S_CREDIT, kStream).front());

    // A confirmation of a stream the agent does not have is answered with
    // an error in the opposite direction.
    channel->clearSent();
    fromPeer(streamMessage(CTL_S_CREATED, "Unknown0000000001", STREAM_READ, 1024));
    ASSERT_TRUE(waitUntil([&] { return !sentAbout(CTL_S_ERROR, "Unknown0000000001").empty(); }));
    expectExample("agent-s-error", sentAbout(CTL_S_ERROR, "Unknown0000000001").front());
}
