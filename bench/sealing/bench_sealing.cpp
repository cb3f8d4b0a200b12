// Seals and opens SockBridge frames as the I/O threads of both ends do, on one
// core, and prints what that costs per MB of messages in processor time (the
// figures hold on a loaded machine too): to set beside bench/endtoend's
// figures, which move each message once through a sealing and an opening.
//
// A second table packs bursts of small messages as the I/O thread takes them
// from the send buffer, as VSB2 frames (one each) and as VSB3 records (small
// ones together), seals them and opens and splits them again: the processor
// time per message of each version, side by side in one run.
//
// Usage: bench_sealing [megabytes per size, default 512]
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "channels/SockBridge/FrameCodec.h"

using namespace VeltroVirtualChannel::sockbridge;

namespace {

struct Result {
    double sealMBps;
    double openMBps;
};

Result measure(std::size_t messageSize, std::size_t totalBytes) {
    AeadKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
    FrameSealer sealer(key);
    FrameOpener opener(key);
    std::vector<std::uint8_t> message(messageSize);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const std::size_t count = std::max<std::size_t>(1, totalBytes / messageSize);
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) frames.push_back(makeFrame(message.data(), static_cast<std::uint32_t>(messageSize)));

    // Processor time of this process (one thread), not wall-clock time.
    const auto seconds = [](std::clock_t from, std::clock_t to) {
        return static_cast<double>(to - from) / CLOCKS_PER_SEC;
    };
    const std::clock_t sealStart = std::clock();
    for (auto& frame : frames) {
        if (!sealer.seal(frame)) std::abort();
    }
    const std::clock_t sealEnd = std::clock();
    for (auto& frame : frames) {
        frame.erase(frame.begin(), frame.begin() + FRAME_HEADER_SIZE);  // as FrameReader gives it
    }
    const std::clock_t openStart = std::clock();
    for (auto& frame : frames) {
        if (!opener.open(frame)) std::abort();
    }
    const std::clock_t openEnd = std::clock();
    const double megabytes = static_cast<double>(count * messageSize) / 1e6;
    return {megabytes / seconds(sealStart, sealEnd), megabytes / seconds(openStart, openEnd)};
}

// Processor time per message of packing and sealing `burst` queued messages
// of `messageSize` bytes at a time, then opening (and splitting) them.
double perMessage(WireVersion version, std::size_t messageSize, std::size_t burst, std::size_t messages) {
    AeadKey key{};
    FrameSealer sealer(key);
    FrameOpener opener(key, maxSealedSize(version));
    std::vector<std::uint8_t> message(messageSize, 0x5a);
    std::deque<std::vector<std::uint8_t>> queued;
    std::deque<SealedFrame> frames;
    std::vector<RecordEntry> entries;
    std::size_t delivered = 0;
    const std::clock_t start = std::clock();
    for (std::size_t done = 0; done < messages; done += burst) {
        for (std::size_t i = 0; i < burst; ++i)
            queued.push_back(makeOutgoing(message.data(), static_cast<std::uint32_t>(messageSize)));
        if (!packFrames(queued, version, sealer, frames)) std::abort();
        for (SealedFrame& frame : frames) {
            std::uint8_t* body = frame.bytes.data() + frame.start + FRAME_HEADER_SIZE;
            const std::size_t size = frame.size() - FRAME_HEADER_SIZE;
            if (!opener.open(body, size)) std::abort();
            if (version == WireVersion::Frames) {
                ++delivered;
            } else {
                if (!splitRecord(body, size - SEAL_TAG_SIZE, entries)) std::abort();
                delivered += entries.size();
            }
        }
        frames.clear();
    }
    if (delivered < messages) std::abort();
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC * 1e6 / static_cast<double>(delivered);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    std::printf("processor time, one thread\n%-10s %12s %12s %16s\n", "message", "seal MB/s", "open MB/s",
                "ms per MB (both)");
    for (const std::size_t size : {std::size_t{64}, std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
        measure(size, 16u * 1024u * 1024u);  // warm-up
        const Result result = measure(size, megabytes * 1024u * 1024u / (size < 1024 ? 16 : 1));
        std::printf("%-10zu %12.0f %12.0f %16.3f\n", size, result.sealMBps, result.openMBps,
                    1000.0 / result.sealMBps + 1000.0 / result.openMBps);
    }
    std::printf("\nbursts packed, sealed, opened and split: processor time per message, one thread\n%-10s %6s %10s %10s %8s\n",
                "message", "burst", "VSB2 us", "VSB3 us", "ratio");
    for (const std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
        for (const std::size_t burst : {std::size_t{1}, std::size_t{4}, std::size_t{32}}) {
            const std::size_t messages = 200000;
            perMessage(WireVersion::Records, size, burst, messages / 10);  // warm-up
            const double frames = perMessage(WireVersion::Frames, size, burst, messages);
            const double records = perMessage(WireVersion::Records, size, burst, messages);
            std::printf("%-10zu %6zu %10.3f %10.3f %8.2f\n", size, burst, frames, records, records / frames);
        }
    }
    return 0;
}
