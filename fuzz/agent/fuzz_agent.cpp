// Feeds a live agent whatever the peer and the local clients could send: a
// sequence of records, each either channel bytes for the receive callback or
// an INFO request text, raw or assembled from the input.
//
// Record: kind (1 byte), length (2 bytes, little-endian), that many bytes.
//   kind % 4 == 0  raw channel bytes
//   kind % 4 == 1  raw INFO text
//   kind % 4 == 2  a channel message: operation code, then blocks of
//                  (type, length, bytes) built with the message setters; a
//                  type with its high bit set repeats its text to length * 256
//                  bytes (oversized names, versions and lists); type 0x7F is
//                  a CREDIT block of two integers
//   kind % 4 == 3  an INFO request: fields separated by NUL bytes
//
// After each input the target checks, by its own reckoning, that what the
// agent took of the peer's text is printable ASCII within its bound: the
// peer's version and the names of the streams (the seed peer_text_8bit holds
// bytes 0x80 to 0xFF and 8-bit controls, raw and as UTF-8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSession.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "src/SharedMemory/src/StatsRegion.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "vc_agent/VCMessageFormat.h"
#include "vc_agent/VirtualChannelAgent.h"

namespace {

// Drops everything the agent sends.
class NullChannel final : public VeltroVirtualChannel::VirtualChannel {
public:
    bool Start() override { return true; }
    void SendData(const uint8_t*, uint32_t, bool) override {}
    void AddObserver(VeltroVirtualChannel::Observer*) override {}
    void RemoveObserver(VeltroVirtualChannel::Observer*) override {}
    bool IsAvailable() const override { return true; }
    void Stop() override {}
};

VirtualChannelAgent::Agent* agent() {
    static NullChannel channel;
    static VirtualChannelAgent::Agent* instance = new VirtualChannelAgent::Agent(&channel, "fuzz");
    return instance;
}

std::vector<uint8_t> buildMessage(const uint8_t* data, std::size_t size) {
    using namespace VirtualChannelAgent;
    VCMessage message;
    message.setType(size > 0 ? data[0] : 0);
    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t type = data[pos];
        const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        const uint8_t* bytes = data + pos + 2;
        std::string text(reinterpret_cast<const char*>(bytes), length);
        // A block type with its high bit set stands for its text repeated to
        // length * 256 bytes: names, versions and lists far beyond their bounds.
        if ((type & 0x80) != 0 && !text.empty()) {
            const std::size_t wanted = length * 256;
            text.reserve(wanted);
            while (text.size() < wanted) text.append(text, 0, std::min(text.size(), wanted - text.size()));
        }
        uint32_t value = 0;
        for (std::size_t i = 0; i < 4 && i < length; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        if (type == 0x7F) {  // the room of flow control: two integers
            uint32_t bytesRoom = 0;
            for (std::size_t i = 4; i < 8 && i < length; ++i) bytesRoom |= static_cast<uint32_t>(bytes[i]) << (8 * (i - 4));
            message.setCredit(value, bytesRoom);
            pos += 2 + length;
            continue;
        }
        switch (type % 7) {
        case 0: message.setUnsupportedMessageType(static_cast<uint8_t>(value)); break;
        case 1: message.setStreamName(text); break;
        case 2: message.setStreamType(value % 4); break;
        case 3: message.setStreamSize(value % 70000); break;
        case 4: message.setRouteData(bytes, static_cast<uint32_t>(length)); break;
        case 5: message.setSupportedStreams(text); break;
        default: message.setVersion(text); break;
        }
        pos += 2 + length;
    }
    std::vector<uint8_t> out(message.getSize());
    message.serializeToArray(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

std::string buildRequest(const uint8_t* data, std::size_t size) {
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    std::string field;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            builder.append(field);
            field.clear();
        } else {
            field.push_back(static_cast<char>(data[i]));
        }
    }
    builder.append(field);
    return builder.msg();
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_agent: %s\n", what);
    std::abort();
}

// Blank to '~', 1 to `most` bytes.
bool printableWithin(const std::string& text, std::size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

// After each record: a later handshake replaces the version.
void checkPeerVersion() {
    const std::string version = agent()->getPeerVersion();
    if (!version.empty() && !printableWithin(version, VirtualChannelAgent::kMaxPeerVersionLength)) {
        fail("the peer's version was taken with bytes beyond printable ASCII or its bound");
    }
}

// After each input: streams stay.
void checkStreamNames() {
    for (const StatsRecord& record : parseStatsText(agent()->statisticsText())) {
        if (record.kind == "stream" && !printableWithin(record.field("name"), kMaxRegionNameLength)) {
            fail("a stream was made with a name beyond printable ASCII or its bound");
        }
    }
}

void deliverRequest(const std::string& text) {
    // A request that moves the log would create folders wherever the input
    // says; everything else goes through.
    auto fields = ZEDUzirevizuVovuvi::MessageParser::parseMsg(text);
    if (!fields.empty() && fields[0] == "SetLogPath") return;
    agent()->onNewMessageReceived(text, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::useOwnSession("fuzzagent");
    VirtualChannelLogger_init("/dev/null");
    VirtualChannelLogger_setLevel(Nyx::nyxlogger::LOG_TRACE);
    agent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t kind = data[pos];
        const std::size_t length = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
        const uint8_t* bytes = data + pos + 3;
        switch (kind % 4) {
        case 0:
            agent()->OnVirtualChannelReceiveData(length > 0 ? bytes : nullptr, static_cast<uint32_t>(length));
            break;
        case 1: deliverRequest(std::string(reinterpret_cast<const char*>(bytes), length)); break;
        case 2: {
            auto message = buildMessage(bytes, length);
            agent()->OnVirtualChannelReceiveData(message.data(), static_cast<uint32_t>(message.size()));
            break;
        }
        default: deliverRequest(buildRequest(bytes, length)); break;
        }
        pos += 3 + length;
        checkPeerVersion();
    }
    checkStreamNames();
    return 0;
}
