// Feeds arbitrary bytes to the channel message parser as a received buffer,
// reads everything the result offers and checks what must hold whatever the
// bytes: a message that parses re-serialises to the same bytes, one that does
// not is either cleared or keeps a prefix of its blocks. The same bytes are
// also parsed as a single block and carried as payloads through a built
// message and back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "src/contracts/VirtualChannelLogger.h"
#include "vc_agent/VCMessage.h"

using namespace VirtualChannelAgent;

namespace {

// A broken property (as opposed to a sanitizer report): stop with a crash so
// that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "fuzz_framing: check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// Reads every byte of a view, so that the sanitizers see a view that reaches
// past its buffer.
unsigned touch(const std::uint8_t* data, std::uint32_t length) {
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

volatile unsigned sink;

void readEverything(const VCMessage& message) {
    unsigned sum = message.getType() + message.isValid() + message.hasKnownType() + message.getSize();
    sum += message.hasStreamName() + message.hasStreamType() + message.hasStreamSize() +
           message.hasSupportedStreams() + message.hasUnsupportedMessageType() + message.hasVersion();
    sum += message.getUnsupportedMessageType() + message.getStreamType() + message.getStreamSize();
    sum += static_cast<unsigned>(message.getStreamName().size() + message.getVersion().size());
    const std::string streams = message.getSupportedStreams();
    for (const auto& name : VCMessage::splitStreamNames(streams)) {
        FUZZ_CHECK(!name.empty() && name.find('-') == std::string::npos);
        FUZZ_CHECK(streams.find(name) != std::string::npos);
    }

    const std::uint8_t* route = nullptr;
    const std::uint32_t routeLength = message.getRouteData(&route);
    FUZZ_CHECK((routeLength == 0) == (route == nullptr));
    sum += touch(route, routeLength);
    sink = sum;
}

void readBlock(const VCDataBlock& block) {
    const std::uint8_t* payload = nullptr;
    const std::uint32_t payloadLength = block.getPayload(&payload);
    FUZZ_CHECK(payloadLength == (block.getSize() > 20 ? block.getSize() - 20 : 0));
    sink = touch(payload, payloadLength) + block.getType() + block.getUIntValue() +
           static_cast<unsigned>(block.getStringValue().size());
}

// Parses the bytes as a received message and checks the outcome.
void parseReceived(const std::uint8_t* data, std::uint32_t length) {
    VCMessage message;
    const bool parsed = message.parseFromArray(data, length);
    FUZZ_CHECK(message.isValid() == VCMessage::verifyData(data, length));
    readEverything(message);

    if (parsed) {
        // Blocks are kept byte for byte; only the message checksum and the
        // message header's reserved bytes are written anew.
        FUZZ_CHECK(message.getSize() == length);
        std::vector<std::uint8_t> out(length);
        FUZZ_CHECK(message.serializeToArray(out.data(), length));
        FUZZ_CHECK(std::memcmp(out.data(), data, 2) == 0);
        FUZZ_CHECK(std::memcmp(out.data() + 4, data + 4, 5) == 0);
        FUZZ_CHECK(std::memcmp(out.data() + 20, data + 20, length - 20) == 0);
        FUZZ_CHECK(!message.serializeToArray(out.data(), length - 1));
    } else if (message.isValid()) {
        FUZZ_CHECK(message.getSize() < length);  // the blocks before the fault
    } else {
        FUZZ_CHECK(message.getSize() == 20 && message.getType() == 0);
    }

    const VCMessage copy = message;
    FUZZ_CHECK(copy.getSize() == message.getSize() && copy.isValid() == message.isValid());
    readEverything(copy);
}

// Parses the bytes as one serialised block.
void parseBlock(const std::uint8_t* data, std::uint32_t length) {
    VCDataBlock block(data, length);
    if (block.isValid()) {
        FUZZ_CHECK(block.getSize() == length);
        FUZZ_CHECK(std::memcmp(block.getData(), data, length) == 0);
    } else {
        FUZZ_CHECK(block.getSize() == 0 && block.getData() == nullptr);
    }
    readBlock(block);
}

// Carries the bytes as payloads through a built message, its wire form and a
// parse on the other side.
void roundTrip(const std::uint8_t* data, std::uint32_t length) {
    const std::string_view half(reinterpret_cast<const char*>(data), length / 2);
    VCMessage sent;
    sent.setType(length != 0 ? data[0] : CTL_NOOP);
    sent.setStreamName(half);
    sent.setStreamSize(length);
    sent.setRouteData(data, length);
    sent.setSupportedStreams(half);

    std::vector<std::uint8_t> wire(sent.getSize());
    FUZZ_CHECK(sent.serializeToArray(wire.data(), static_cast<std::uint32_t>(wire.size())));
    VCMessage received;
    FUZZ_CHECK(received.parseFromArray(wire.data(), static_cast<std::uint32_t>(wire.size())));
    FUZZ_CHECK(received.getType() == sent.getType());
    FUZZ_CHECK(received.getStreamName() == half);
    FUZZ_CHECK(received.getStreamSize() == length);
    FUZZ_CHECK(received.getSupportedStreams() == half);
    const std::uint8_t* route = nullptr;
    FUZZ_CHECK(received.getRouteData(&route) == length);
    FUZZ_CHECK(length == 0 || std::memcmp(route, data, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log lines are built and written, to nowhere: their formatting is
    // fuzzed too, without filling a disk.
    VirtualChannelLogger_init("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max() - 1024) return 0;
    const auto length = static_cast<std::uint32_t>(size);
    parseReceived(data, length);
    parseBlock(data, length);
    roundTrip(data, length);
    return 0;
}
