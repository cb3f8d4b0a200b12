// Bursts through two agents, measured from outside: `veltro-client write` on
// the peer's side sends a file as fixed-size messages as fast as it can, and
// `veltro-client read` on the host's side writes them into a file, one stream
// with a region of --region bytes, two agents joined by SockBridge over
// loopback. Each burst runs twice, taking turns on the same pair of agents:
// once on a stream that keeps all (flow-controlled: the writer is held back
// while the host has no room) and once asked for `--delivery newest` (the far
// queue drops the oldest, as every stream did before flow control). What each
// delivered and dropped comes from the host agent's statistics.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AgentPair.h"
#include "src/SharedMemory/src/StatsRegion.h"
#include "veltro/os/NamedObjects.h"

namespace {

using namespace std::chrono_literals;
using veltro::bench::AgentPair;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientName = "Parlox";
// The reader ends when nothing came for this long (a burst that lost its tail).
constexpr int kReaderIdleMs = 3000;

struct Row {
    uint32_t count;
    uint32_t size;
};

struct Options {
    std::vector<std::string> rows{"100000x64", "50000x1024", "3000x65536", "300x1048576"};
    uint32_t region = 65536;
    int repeat = 1;
    std::string binDir;
    std::string csv;
};

struct Burst {
    std::string delivery;
    uint64_t sent = 0;       // what the writer said it sent
    uint64_t delivered = 0;  // what the reader received
    uint64_t outAtHost = 0;  // the host agent's out_messages
    uint64_t droppedQueue = 0;
    uint64_t droppedAll = 0;
    double seconds = 0;  // the reader's first to last message
    double writerSeconds = 0;
    int writerExit = 0;
    int readerExit = 0;
};

std::string ownFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

// The host agent's figures for `stream`, from its statistics snapshot.
bool hostFigures(const AgentPair& agents, const std::string& stream, Burst& burst) {
    veltro::os::ScopedThreadSession inSession(agents.host().session);
    StatsRegionReader reader;
    if (!reader.open(statsRegionName(kClientName))) return false;
    const auto snapshot = reader.read(true, 5000);
    if (!snapshot) return false;
    for (const StatsRecord& record : parseStatsText(snapshot->text)) {
        if (record.kind != "stream" || record.field("name") != stream) continue;
        burst.outAtHost = record.number("out_messages");
        burst.droppedQueue = record.number("dropped_queue");
        burst.droppedAll = record.number("dropped");
        return true;
    }
    return false;
}

bool failed(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// One burst of `row` from `input` on a new stream.
bool runBurst(AgentPair& agents, const Options& options, const Row& row, const std::string& input,
              const std::string& delivery, int serial, Burst& burst, std::string& error) {
    char name[64];
    std::snprintf(name, sizeof name, "Generic-burst-%010d", serial);
    const std::string stream = name;
    burst.delivery = delivery;
    veltro::bench::ToolStream run;
    run.stream = stream;
    run.region = options.region;
    run.input = input;
    run.messageSize = row.size;
    run.output = agents.workFolder() + "/" + stream + ".received";
    run.writerArgs = {"--delivery", delivery};
    // Where messages may be dropped the reader ends when nothing more comes,
    // otherwise with the last of them.
    run.readerArgs = {"--idle", std::to_string(kReaderIdleMs)};
    if (delivery == "all") run.readerArgs.insert(run.readerArgs.end(), {"--messages", std::to_string(row.count)});
    veltro::bench::ToolStreamResult result;
    if (!agents.runToolStream(agents.peer(), agents.host(), run, result)) return failed(error, agents.error());
    burst.sent = result.sent;
    burst.writerSeconds = result.writerSeconds;
    burst.delivered = result.received;
    burst.writerExit = result.writerExit;
    burst.readerExit = result.readerExit;
    // The reader's time ends at its last message, not its idle wait.
    const bool endedIdle = delivery != "all" || burst.delivered < row.count;
    burst.seconds = endedIdle ? result.readerSeconds - kReaderIdleMs / 1000.0 : result.readerSeconds;
    std::filesystem::remove(run.output);
    if (!hostFigures(agents, stream, burst)) return failed(error, "no statistics of the host agent");
    return true;
}

int run(const Options& options) {
    std::vector<Row> rows;
    for (const std::string& text : options.rows) {
        const std::size_t x = text.find('x');
        if (x == std::string::npos) {
            std::fprintf(stderr, "bench_burst: '%s' is not COUNTxSIZE\n", text.c_str());
            return 2;
        }
        rows.push_back({static_cast<uint32_t>(std::stoul(text.substr(0, x))),
                        static_cast<uint32_t>(std::stoul(text.substr(x + 1)))});
    }
    veltro::bench::Programs programs{options.binDir + "/veltroruvevuri", options.binDir + "/veltro-client",
                                     options.binDir + "/../lib/SockBridge.so"};
    if (const std::string missing = programs.missing(); !missing.empty()) {
        std::fprintf(stderr, "bench_burst: %s\n", missing.c_str());
        return 1;
    }
    AgentPair agents(programs, kClientName, "burst");
    if (!agents.start()) {
        std::fprintf(stderr, "bench_burst: %s\n", agents.error().c_str());
        return 1;
    }
    std::FILE* csv = options.csv.empty() ? nullptr : std::fopen(options.csv.c_str(), "w");
    if (csv != nullptr) {
        std::fprintf(csv, "count,size,delivery,sent,delivered,out_at_host,dropped_queue,dropped,seconds,"
                          "writer_seconds,messages_per_s,mb_per_s\n");
    }
    std::printf("| Messages | Delivery | Sent | Delivered | Dropped (host dropped_queue) | Messages/s | MB/s |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");
    int serial = 0;
    int code = 0;
    for (const Row& row : rows) {
        const std::string input = agents.workFolder() + "/input.bin";
        {
            std::ofstream out(input, std::ios::binary);
            std::string message(row.size, '\0');
            for (uint32_t i = 0; i < row.size; ++i) message[i] = static_cast<char>('a' + i % 26);
            for (uint32_t i = 0; i < row.count; ++i) out.write(message.data(), static_cast<std::streamsize>(message.size()));
        }
        for (int turn = 0; turn < options.repeat * 2 && !veltro::bench::stopRequested.load(); ++turn) {
            // The order alternates, so that a busy machine weighs on both alike.
            const std::string delivery = (turn % 2 == 0) == (turn / 2 % 2 == 0) ? "all" : "newest";
            Burst burst;
            std::string error;
            if (!runBurst(agents, options, row, input, delivery, ++serial, burst, error)) {
                std::fprintf(stderr, "bench_burst: %u x %u B, %s: %s\n", row.count, row.size, delivery.c_str(),
                             error.c_str());
                agents.keepWork();
                code = 1;
                continue;
            }
            const double perSecond = burst.seconds > 0 ? burst.delivered / burst.seconds : 0;
            const double mbPerSecond = perSecond * row.size / 1e6;
            std::printf("| %u x %u B | %s | %llu | %llu | %llu | %.0f | %.1f |%s\n", row.count, row.size,
                        delivery.c_str(), static_cast<unsigned long long>(burst.sent),
                        static_cast<unsigned long long>(burst.delivered),
                        static_cast<unsigned long long>(burst.droppedQueue), perSecond, mbPerSecond,
                        burst.writerExit == 0 && burst.readerExit == 0 ? "" : " (a client failed)");
            std::fflush(stdout);
            if (csv != nullptr) {
                std::fprintf(csv, "%u,%u,%s,%llu,%llu,%llu,%llu,%llu,%.3f,%.3f,%.0f,%.2f\n", row.count, row.size,
                             delivery.c_str(), static_cast<unsigned long long>(burst.sent),
                             static_cast<unsigned long long>(burst.delivered),
                             static_cast<unsigned long long>(burst.outAtHost),
                             static_cast<unsigned long long>(burst.droppedQueue),
                             static_cast<unsigned long long>(burst.droppedAll), burst.seconds, burst.writerSeconds,
                             perSecond, mbPerSecond);
            }
        }
        std::filesystem::remove(input);
    }
    if (csv != nullptr) std::fclose(csv);
    if (!agents.shutdown()) {
        std::fprintf(stderr, "bench_burst: %s\n", agents.error().c_str());
        return 1;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Bursts of messages through two agents, flow-controlled and not, from veltro-client write to read"};
    app.add_option("--rows", options.rows, "bursts as COUNTxSIZE")->delimiter(',');
    app.add_option("--region", options.region, "size of the stream's region in bytes")->check(CLI::Range(64u, 64u << 20));
    app.add_option("--repeat", options.repeat, "turns of each delivery per row")->check(CLI::Range(1, 20));
    app.add_option("--bin-dir", options.binDir, "folder of veltroruvevuri and veltro-client (default: this program's)");
    app.add_option("--csv", options.csv, "write the figures to this CSV file");
    CLI11_PARSE(app, argc, argv);
    if (options.binDir.empty()) options.binDir = ownFolder();
    // Ctrl-C starts no new burst; the agents are ended, their clients with them.
    veltro::bench::catchStopSignals();
    const int code = run(options);
    return veltro::bench::stopRequested.load() ? 130 : code;
}
