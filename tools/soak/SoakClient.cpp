// A local client process of the soak run (scripts/soak.sh): it registers with
// the agent of its session, plays one part for a while and leaves, writing
// what it did into a report file of key=value lines.
//
//   veltro-soak-client reader STREAM SIZE GENERATION REPORT READY
//       reads stream STREAM (made with "CreateStream", region of SIZE bytes),
//       creates READY once the stream is up, checks every message of
//       GENERATION (its bytes, its sequence number) and ends on the writer's
//       end message, or after 60 s without any message
//   veltro-soak-client writer STREAM SIZE GENERATION REPORT SECONDS RATE SEED
//       writes stream STREAM (made with "OpenStream") for SECONDS seconds at
//       about RATE messages a second, of sizes from 16 bytes to three regions
//       (at most 256 KiB; one in a thousand of 1 MiB), then the end message
//       with the count
//   veltro-soak-client visitor SECONDS
//       registers, asks the agent for its process id, the peer's version and
//       the invalid streams, stays SECONDS seconds and leaves (the soak run
//       kills some visitors instead)
//   veltro-soak-client chaos-writer STREAM SIZE ID STATE-DIR RATE SEED READY
//   veltro-soak-client chaos-reader STREAM SIZE ID STATE-DIR READY
//       the chaos run's writer and reader of stream STREAM (ChaosClient.h)
//   veltro-soak-client relay PORT-FILE TARGET-PORT REPORT
//       the chaos run's TCP relay between the two SockBridge ends (Relay.h)
//
// The client name is VELTRO_SOAK_CLIENT (default Parlox); the session is
// VELTRO_SESSION. Each process registers under the client type
// VELTRO_SOAK_TYPE (default 2). The agent keeps one process per client type
// and ends when the last one has gone, so the soak run gives its clients that
// stay type 1 and every other client another type. A message: "VSK1", the generation, the sequence number and
// the kind (0 data, 1 end; the end's sequence number is the count of data
// messages), each 32-bit little-endian, then bytes that depend on all three
// and on their offset. Exit code 0 when the part was played to its end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChaosClient.h"
#include "Relay.h"
#include "SoakCommon.h"
#include "veltro/client.hpp"

namespace {

using namespace soak;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kKindData = 0;
constexpr uint32_t kKindEnd = 1;
constexpr auto kStreamUpWait = 60s;
constexpr auto kReaderIdle = 60s;

char bodyByte(uint32_t generation, uint32_t sequence, uint32_t offset) {
    return static_cast<char>((generation * 131u + sequence * 31u + offset * 7u + (offset >> 8) * 13u) & 0xFFu);
}

std::string makeMessage(uint32_t generation, uint32_t sequence, uint32_t kind, uint32_t length) {
    std::string message(std::max(length, kHeaderBytes), '\0');
    std::memcpy(message.data(), "VSK1", 4);
    put32(message, 4, generation);
    put32(message, 8, sequence);
    put32(message, 12, kind);
    for (uint32_t i = kHeaderBytes; i < message.size(); ++i) message[i] = bodyByte(generation, sequence, i);
    return message;
}

// ---------------------------------------------------------------- reader

struct ReaderTally {
    std::mutex mutex;
    uint64_t received = 0;
    uint64_t bytes = 0;
    uint64_t corrupt = 0;     // wrong bytes, or not a message of this run
    uint64_t foreign = 0;     // of another generation
    uint64_t outOfOrder = 0;  // a sequence number at or below one already seen
    uint64_t gaps = 0;        // sequence numbers skipped
    int64_t lastSequence = -1;
    bool ended = false;
    uint64_t announced = 0;  // the count in the end message
    Clock::time_point lastMessage = Clock::now();
};

void check(ReaderTally& tally, uint32_t generation, const std::string& message) {
    std::lock_guard lock(tally.mutex);
    tally.lastMessage = Clock::now();
    if (message.size() < kHeaderBytes || std::memcmp(message.data(), "VSK1", 4) != 0) {
        ++tally.corrupt;
        return;
    }
    if (get32(message, 4) != generation) {
        ++tally.foreign;
        return;
    }
    const uint32_t sequence = get32(message, 8);
    const uint32_t kind = get32(message, 12);
    if (kind == kKindEnd) {
        tally.ended = true;
        tally.announced = sequence;
        return;
    }
    for (uint32_t i = kHeaderBytes; i < message.size(); ++i) {
        if (message[i] != bodyByte(generation, sequence, i)) {
            ++tally.corrupt;
            return;
        }
    }
    if (static_cast<int64_t>(sequence) <= tally.lastSequence) {
        ++tally.outOfOrder;
        return;
    }
    tally.gaps += static_cast<uint64_t>(static_cast<int64_t>(sequence) - tally.lastSequence - 1);
    tally.lastSequence = sequence;
    ++tally.received;
    tally.bytes += message.size();
}

int reader(const std::string& stream, uint32_t size, uint32_t generation, const std::string& report,
           const std::string& ready) {
    auto info = join();
    if (!info) return 1;
    ReaderTally tally;
    std::unique_ptr<veltro::client::StreamReader> region;
    const auto up = veltro::client::openReader(
        *info, stream, size, [&](const std::string& m) { check(tally, generation, m); }, kStreamUpWait, region);
    if (!up) return streamFailed(stream, up);
    std::ofstream(ready) << "ready\n";
    for (;;) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(tally.mutex);
        if (tally.ended || Clock::now() - tally.lastMessage > kReaderIdle) break;
    }
    std::lock_guard lock(tally.mutex);
    writeReport(report, {{"received", tally.received},
                         {"bytes", tally.bytes},
                         {"corrupt", tally.corrupt},
                         {"foreign", tally.foreign},
                         {"out_of_order", tally.outOfOrder},
                         {"gaps", tally.gaps},
                         {"ended", tally.ended ? 1 : 0},
                         {"announced", tally.announced}});
    return tally.ended ? 0 : 1;
}

// ---------------------------------------------------------------- writer

// Mostly short messages, a quarter up to one region, a few of up to three
// regions (at most 256 KiB), one in a thousand of 1 MiB.
uint32_t messageLength(std::mt19937& random, uint32_t region) {
    const uint32_t pick = random() % 1000;
    auto between = [&](uint32_t low, uint32_t high) { return low + random() % (high - low + 1); };
    if (pick < 700) return between(kHeaderBytes, 512);
    if (pick < 950) return between(512, std::max(region, 513u));
    if (pick < 999) return between(region, std::max(std::min(3 * region, 256u * 1024u), region));
    return 1024 * 1024;
}

int writer(const std::string& stream, uint32_t size, uint32_t generation, const std::string& report, uint32_t seconds,
           uint32_t rate, uint32_t seed) {
    auto info = join();
    if (!info) return 1;
    std::unique_ptr<veltro::client::StreamWriter> region;
    const auto up = veltro::client::openWriter(*info, stream, size, kStreamUpWait, region);
    if (!up) return streamFailed(stream, up);
    std::mt19937 random(seed);
    uint64_t sent = 0;
    uint64_t bytes = 0;
    uint64_t refused = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(rate, 1u));
    auto next = start;
    while (Clock::now() < end) {
        const std::string message = makeMessage(generation, static_cast<uint32_t>(sent), kKindData,
                                                messageLength(random, size));
        if (region->write(message)) {
            ++sent;
            bytes += message.size();
        } else {
            // The agent did not take a slice in time: this message does not
            // count as sent; its sequence number is used by the next.
            ++refused;
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; ++attempt) {
        ended = region->write(makeMessage(generation, static_cast<uint32_t>(sent), kKindEnd, kHeaderBytes)).ok();
    }
    writeReport(report, {{"sent", sent}, {"bytes", bytes}, {"refused", refused}, {"end_sent", ended ? 1 : 0}});
    return ended ? 0 : 1;
}

// --------------------------------------------------------------- visitor

int visitor(uint32_t seconds) {
    auto info = join();
    if (!info) return 1;
    info->requestProcessId();
    info->requestPeerVersion();
    info->requestInvalidStreams();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

uint32_t number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if (part == "reader" && argc == 7) return reader(argv[2], number(argv[3]), number(argv[4]), argv[5], argv[6]);
    if (part == "writer" && argc == 9) {
        return writer(argv[2], number(argv[3]), number(argv[4]), argv[5], number(argv[6]), number(argv[7]),
                      number(argv[8]));
    }
    if (part == "visitor" && argc == 3) return visitor(number(argv[2]));
    if (part == "chaos-writer" && argc == 9) {
        return chaosWriter({argv[2], number(argv[3]), number(argv[4]), argv[5]}, number(argv[6]), number(argv[7]),
                           argv[8]);
    }
    if (part == "chaos-reader" && argc == 7) {
        return chaosReader({argv[2], number(argv[3]), number(argv[4]), argv[5]}, argv[6]);
    }
    if (part == "relay" && argc == 5) return relay(argv[2], static_cast<uint16_t>(number(argv[3])), argv[4]);
    std::fprintf(stderr,
                 "usage: veltro-soak-client reader STREAM SIZE GENERATION REPORT READY\n"
                 "       veltro-soak-client writer STREAM SIZE GENERATION REPORT SECONDS RATE SEED\n"
                 "       veltro-soak-client visitor SECONDS\n"
                 "       veltro-soak-client chaos-writer STREAM SIZE ID STATE-DIR RATE SEED READY\n"
                 "       veltro-soak-client chaos-reader STREAM SIZE ID STATE-DIR READY\n"
                 "       veltro-soak-client relay PORT-FILE TARGET-PORT REPORT\n");
    return 2;
}
