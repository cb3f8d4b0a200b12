// The end-to-end benchmark: the whole road of a payload on one machine.
//
// Client A writes into a READ stream of the host agent; the host routes it
// through SockBridge over loopback TCP to the peer agent, which writes it into
// its WRITE stream, where client B reads it. For round trips B echoes every
// message back to A through a second stream the other way. Both agents are the
// real program, started as a launcher starts them; the clients are threads of
// this process, each in its agent's session, using the client library and
// brought up as the SDK guide says (openReader, openWriter).
//
// The ways through the agents: the documented path on a Generic stream (flow-
// controlled: every message arrives, a write waits while the far side has no
// room); the documented path on a Media stream (newest wins: the far side drops
// the oldest when its reader is slower, so client A keeps at most a window of
// messages on the way, kWindowMessages, at most --window-bytes); the direct
// writer, a shortcut the guide does not show (a StreamWriter constructed once
// the stream is up, following no INFO channel, on a Media stream with the same
// window); and `veltro-client write` into `veltro-client read`, processes of
// their own (throughput only, counted from the writer's start, its set-up
// included, to the reader's end).
//
// In the same run, the same messages go through the three baselines: one hop
// of raw loopback TCP (SockBridge's 4-byte framing, one write per message; its
// round trips a plain blocking ping-pong: one write and one blocking read each
// way, TCP_NODELAY), the same hop with every frame sealed as SockBridge seals
// it (AES-256-GCM, one write per frame: what a user would pick instead of the
// agents), and the shared-memory hop alone (a region between two
// client-library ends). The paths take turns within each payload size and
// every figure is the median of the repeats, so that a busy machine shifts all
// of them alike.
//
// Also measured: each agent's CPU time per megabyte moved (during the
// throughput runs), its peak resident memory, and its CPU use while idle with
// 10 streams open. Figures go to standard output and to a CSV file.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "AgentPair.h"
#include "Links.h"
#include "src/SharedMemory/src/StatsRegion.h"
#include "veltro/os/NamedObjects.h"

namespace {

using namespace std::chrono_literals;
using veltro::bench::AgentPair;
using veltro::bench::Clock;
using veltro::bench::ClientSide;
using veltro::bench::Link;

constexpr const char* kClientName = "Parlox";
constexpr uint32_t kWindowMessages = 512;             // below the agents' 1001 queued payloads
// Below SockBridge's 32 MiB send buffer and the agents' 64 MiB of queued payloads.
constexpr uint32_t kDefaultWindowBytes = 8u * 1024 * 1024;
constexpr uint32_t kMaxWindowBytes = 24u * 1024 * 1024;
constexpr auto kStall = 10s;                           // no message for this long: lost on the way
constexpr uint32_t kMinMessages = 20;                  // per run, whatever the time budget
constexpr uint32_t kMaxRoundTrips = 5000;
constexpr int kIdleStreams = 10;
constexpr int kSetUpWatchers[2] = {0, 3};  // other clients reading the notifications
constexpr auto kSetUpDeadline = 5s;        // longer than a client's 3 s before it asks again

std::atomic<bool>& gStop = veltro::bench::stopRequested;

struct Options {
    std::vector<uint32_t> sizes{64, 1024, 64 * 1024, 1024 * 1024};
    uint32_t region = 64 * 1024;
    int repeat = 3;
    double seconds = 1.0;      // sending time of one throughput run
    double roundSeconds = 1.0;  // time of one round-trip run
    double idleSeconds = 10.0;
    int setUps = 20;  // streams set up for each number of watchers
    bool quick = false;
    bool keepWork = false;
    std::string csv;
    std::string binDir;
    std::string agent;
    std::string library;
    std::string baselineBinDir;
};

enum PathKind {
    EndToEnd = 0,  // documented, Generic
    MediaNewest = 1,
    Direct = 2,
    Tools = 3,
    RawTcp = 4,
    SealedTcp = 5,
    ShmHop = 6,
    kPathKinds = 7
};
const char* kPathLabels[kPathKinds] = {"documented, Generic",     "documented, Media",   "direct writer (shortcut)",
                                       "veltro-client write/read", "raw TCP, one hop",    "sealed TCP, one hop",
                                       "shared memory, one hop"};
const char* kPathKeys[kPathKinds] = {"endtoend", "media", "direct", "tools", "tcp", "sealedtcp", "shm"};
// The stream names of the paths through the agents, there and back.
const char* kStreamNames[3][2] = {{"Generic-e2e-bench-up-0001", "Generic-e2e-bench-down-01"},
                                  {"Media-e2e-bench-up-0001", "Media-e2e-bench-down-01"},
                                  {"Media-e2e-direct-up-001", "Media-e2e-direct-down-1"}};
// The paths whose clients keep a window of messages on the way.
bool windowed(int kind) { return kind == MediaNewest || kind == Direct; }

struct Figures {
    double messagesPerSecond = 0;
    double megabytesPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
    double megabytesMoved = 0;  // by the throughput run
    // Medians of a round trip's stages: the sender's write returned, the
    // message arrived at the far end (which then echoes it).
    double writeUs = 0;
    double oneWayUs = 0;
};

struct Path {
    std::unique_ptr<Link> there;
    std::unique_ptr<Link> back;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::string sizeText(uint32_t size) {
    if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

std::string firstLineOf(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (key.empty() || line.rfind(key, 0) == 0) return line;
    }
    return "?";
}

std::string loadAverage() {
    std::string line = firstLineOf("/proc/loadavg", "");
    return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

std::string cpuModel() {
    std::string line = firstLineOf("/proc/cpuinfo", "model name");
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

std::string nowText() {
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

std::string ownFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

std::string patterned(uint32_t size) {
    std::string message(size, '\0');
    for (uint32_t i = 0; i < size; ++i) message[i] = static_cast<char>('a' + i % 26);
    return message;
}

// A one-way stream of messages for `seconds` (at least kMinMessages): messages
// per second and MB/s from the first send to the last arrival. `window` > 0
// keeps at most that many messages on the way.
bool measureThroughput(Link& link, uint32_t size, double seconds, uint32_t window, Figures& figures,
                       std::string& error) {
    link.inlet().expect(size);
    std::string message = patterned(size);
    const auto budget = std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    uint32_t sent = 0;
    while (sent < kMinMessages || Clock::now() - start < budget) {
        if (window > 0 && sent >= window && !link.inlet().waitReceived(sent - window + 1, kStall, gStop)) {
            error = gStop ? "interrupted" : "message " + std::to_string(sent - window) + " did not arrive within 10 s";
            return false;
        }
        veltro::bench::stamp(message, sent);
        if (!link.send(message)) {
            error = "the path did not take message " + std::to_string(sent);
            return false;
        }
        ++sent;
    }
    if (!link.inlet().waitReceived(sent, kStall, gStop)) {
        error = gStop ? "interrupted"
                      : std::to_string(sent - link.inlet().received()) + " of " + std::to_string(sent) +
                            " messages did not arrive";
        return false;
    }
    if (link.inlet().damaged()) {
        error = "messages arrived out of order or damaged";
        return false;
    }
    const double elapsed = std::chrono::duration<double>(link.inlet().lastArrival() - start).count();
    figures.messagesPerSecond = sent / elapsed;
    figures.megabytesPerSecond = figures.messagesPerSecond * size / 1e6;
    figures.megabytesMoved = static_cast<double>(sent) * size / 1e6;
    return true;
}

// One message at a time, there and echoed back: median and p99 round trip.
bool measureRoundTrips(Path& path, uint32_t size, double seconds, Figures& figures, std::string& error) {
    path.there->inlet().echoInto(path.back.get());
    path.back->inlet().expect(size);
    std::string message = patterned(size);
    std::vector<double> roundTrips;
    std::vector<double> writes;
    std::vector<double> oneWay;
    const auto budget = std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kMaxRoundTrips && (i < kMinMessages || Clock::now() - start < budget); ++i) {
        veltro::bench::stamp(message, i);
        const auto before = Clock::now();
        const bool taken = path.there->send(message);
        const auto written = Clock::now();
        if (!taken || !path.back->inlet().waitReceived(i + 1, kStall, gStop)) {
            error = gStop ? "interrupted" : "round trip " + std::to_string(i) + " did not come back";
            return false;
        }
        const auto back = Clock::now();
        roundTrips.push_back(std::chrono::duration<double, std::micro>(back - before).count());
        writes.push_back(std::chrono::duration<double, std::micro>(written - before).count());
        oneWay.push_back(std::chrono::duration<double, std::micro>(path.there->inlet().lastArrival() - before).count());
    }
    if (path.back->inlet().damaged() || path.there->inlet().damaged()) {
        error = "echoes came back out of order or damaged";
        return false;
    }
    figures.medianUs = percentile(roundTrips, 0.5);
    figures.p99Us = percentile(roundTrips, 0.99);
    figures.writeUs = percentile(writes, 0.5);
    figures.oneWayUs = percentile(oneWay, 0.5);
    return true;
}

// Round trips of raw TCP as a plain blocking ping-pong.
bool measureTcpRoundTrips(uint32_t size, double seconds, Figures& figures, std::string& error) {
    const std::vector<double> roundTrips = veltro::bench::tcpPingPong(size, seconds, kMinMessages, kMaxRoundTrips, error);
    if (roundTrips.empty()) return false;
    figures.medianUs = percentile(roundTrips, 0.5);
    figures.p99Us = percentile(roundTrips, 0.99);
    return true;
}

// `veltro-client write` on the host's side into `veltro-client read` on the
// peer's, on a Generic stream of its own: `count` messages of `size` bytes
// from `input`, every one of them to arrive whole. Counted from the writer's
// start (its attach and its stream's set-up included) to the reader's end.
bool measureTools(AgentPair& agents, uint32_t size, uint32_t count, const std::string& input, uint32_t region,
                  Figures& figures, std::string& error) {
    static int serial = 0;
    char name[48];
    std::snprintf(name, sizeof name, "Generic-e2e-tool-%08d", ++serial);
    veltro::bench::ToolStream run;
    run.stream = name;
    run.region = region;
    run.input = input;
    run.messageSize = size;
    run.output = "/dev/null";
    run.readerArgs = {"--messages", std::to_string(count), "--idle", "10000"};
    veltro::bench::ToolStreamResult result;
    if (!agents.runToolStream(agents.host(), agents.peer(), run, result)) {
        error = agents.error();
        return false;
    }
    if (result.writerExit != 0 || result.readerExit != 0 || result.received != count ||
        result.receivedBytes != static_cast<uint64_t>(count) * size) {
        error = "veltro-client: " + std::to_string(result.received) + " of " + std::to_string(count) +
                " messages arrived (" + std::to_string(result.receivedBytes) + " bytes), exit codes " +
                std::to_string(result.writerExit) + " and " + std::to_string(result.readerExit);
        return false;
    }
    figures.messagesPerSecond = count / result.seconds;
    figures.megabytesPerSecond = figures.messagesPerSecond * size / 1e6;
    figures.megabytesMoved = static_cast<double>(count) * size / 1e6;
    return true;
}

// The messages of one run of the tools, and their input file.
uint32_t toolMessages(uint32_t size, bool quick) {
    const uint64_t bytes = quick ? 8ull << 20 : 256ull << 20;
    return static_cast<uint32_t>(std::clamp<uint64_t>(bytes / size, kMinMessages, 200000));
}

std::string toolInput(const std::string& folder, uint32_t size, uint32_t count) {
    const std::string path = folder + "/tool-input-" + std::to_string(size) + ".bin";
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    const std::string message = patterned(size);
    for (uint32_t i = 0; i < count; ++i) out.write(message.data(), static_cast<std::streamsize>(message.size()));
    return out ? path : std::string();
}

uint32_t gWindowBytes = kDefaultWindowBytes;

uint32_t windowFor(uint32_t size) {
    return std::clamp<uint32_t>(gWindowBytes / size, 2, kWindowMessages);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// What an agent process has used so far.
struct Usage {
    double cpuSeconds = 0;
    double userTicks = 0;    // the CPU time again, coarse, split into user space
    double systemTicks = 0;  // and kernel
    double sleeps = 0;       // its threads' voluntary context switches

    static Usage of(pid_t pid) {
        const veltro::bench::CpuSplit split = veltro::bench::processCpuSplit(pid);
        return {veltro::bench::processCpuSeconds(pid), split.user, split.system,
                static_cast<double>(veltro::bench::voluntarySwitches(pid))};
    }
    Usage& operator+=(const Usage& other) {
        cpuSeconds += other.cpuSeconds;
        userTicks += other.userTicks;
        systemTicks += other.systemTicks;
        sleeps += other.sleeps;
        return *this;
    }
    Usage operator-(const Usage& other) const {
        return {cpuSeconds - other.cpuSeconds, userTicks - other.userTicks, systemTicks - other.systemTicks,
                sleeps - other.sleeps};
    }
    double kernelPercent() const { return 100 * ratio(systemTicks, userTicks + systemTicks); }
};

struct AgentFigures {
    Usage used[2];  // host, peer, over the end-to-end throughput runs
    double megabytes = 0;
    double messages = 0;
};

struct Measured {
    std::vector<Figures> runs[kPathKinds];
    AgentFigures agents;
};

Figures medianOf(const std::vector<Figures>& runs) {
    Figures f;
    auto median = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& run : runs) values.push_back(run.*field);
        return percentile(values, 0.5);
    };
    f.messagesPerSecond = median(&Figures::messagesPerSecond);
    f.megabytesPerSecond = median(&Figures::megabytesPerSecond);
    f.medianUs = median(&Figures::medianUs);
    f.p99Us = median(&Figures::p99Us);
    f.writeUs = median(&Figures::writeUs);
    f.oneWayUs = median(&Figures::oneWayUs);
    return f;
}

// Stream set-ups and INFO round trips with one number of watching clients.
struct SetUps {
    std::vector<double> streamMs;  // request to "StreamUp"
    std::vector<double> infoMs;    // "RequestPeerVersion" to "ChannelVersion"
    int missed = 0;                // no answer within kSetUpDeadline
};

// Two pairs of agents that take turns with the same end-to-end stream: this
// build counting against itself not counting (VELTRO_COUNTERS=off), or this
// build against a baseline build (--baseline-bin-dir).
struct Contender {
    std::string label;
    veltro::bench::Programs programs;
    std::map<std::string, std::string> environment;  // more variables for the agents
};
struct Comparison {
    std::string title;  // "Counting's cost", "Against the baseline"
    std::string labels[2];
    uint32_t size = 0;
    std::vector<double> rate[2];  // messages/s, one per turn
    std::vector<double> roundTripUs[2];  // round-trip medians, one per turn
    std::vector<double> toolRate[2];     // veltro-client write/read, messages/s, one per turn
    // Both agents' CPU time per message, microseconds, over all turns: steadier
    // than throughput on a machine whose other tenants come and go.
    double cpuUs[2] = {0, 0};
};

// What is measured once per run.
struct Summary {
    std::vector<Comparison> comparisons;
    std::string counters[2];  // what the host and the peer counted, one line each
    uint64_t peakKiB[2] = {0, 0};     // host, peer
    double idleShare[2] = {0, 0};     // percent of one core
    SetUps setUps[2];                 // with kSetUpWatchers[i] watchers
    std::string loadAtEnd;
};

// Fresh clients of the peer agent each ask for a stream of their own, as a
// reading client does, and then for the peer's version; `watchers` other
// clients read the notifications meanwhile. Nobody asks again.
SetUps measureSetUps(const std::string& session, int watchers, int count, int round) {
    SetUps result;
    std::vector<std::unique_ptr<ClientSide>> watching;
    for (int i = 0; i < watchers; ++i) watching.push_back(std::make_unique<ClientSide>(session, kClientName));
    for (int i = 0; i < count && !gStop; ++i) {
        ClientSide asking(session, kClientName);
        char name[40];
        std::snprintf(name, sizeof name, "Media-e2e-setup-%d-%04d", round, i);
        const double streamMs =
            asking.timeRequest({"CreateStream", name, "4096"}, {"StreamUp", std::string(name) + " READ"}, kSetUpDeadline);
        const double infoMs = asking.timeRequest({"RequestPeerVersion"}, {"ChannelVersion", "1.0.0.326", "1.0.0.326"},
                                                 kSetUpDeadline);
        if (streamMs < 0 || infoMs < 0) ++result.missed;
        if (streamMs >= 0) result.streamMs.push_back(streamMs);
        if (infoMs >= 0) result.infoMs.push_back(infoMs);
    }
    return result;
}

int report(const Options& options, const std::map<uint32_t, Measured>& measured, const Summary& summary);

// What an agent counted for the measured streams and its channel, from its
// statistics snapshot (the one `veltro-client stats` shows).
std::string countedBy(const std::string& session) {
    veltro::os::ScopedThreadSession inSession(session);
    StatsRegionReader reader;
    if (!reader.open(statsRegionName(kClientName))) return "no statistics snapshot";
    auto snapshot = reader.read(true, 5000);
    if (!snapshot) return "no fresh statistics snapshot within 5 s";
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t dropped = 0;
    std::string channel;
    for (const StatsRecord& record : parseStatsText(snapshot->text)) {
        if (record.kind == "stream" && record.field("name").find("-e2e-") != std::string::npos) {
            in += record.number("in_messages");
            out += record.number("out_messages");
            dropped += record.number("dropped");
        }
        if (record.kind == "channel") {
            char line[260];
            std::snprintf(line, sizeof line,
                          "; channel %.1f MB out (%llu of %llu messages written by SendData itself), %.1f MB in "
                          "(%llu of %llu messages handed on by the I/O thread itself), %llu reconnects, %llu discarded",
                          static_cast<double>(record.number("bytes_out")) / 1e6,
                          static_cast<unsigned long long>(record.number("sent_at_once")),
                          static_cast<unsigned long long>(record.number("frames_out")),
                          static_cast<double>(record.number("bytes_in")) / 1e6,
                          static_cast<unsigned long long>(record.number("delivered_at_once")),
                          static_cast<unsigned long long>(record.number("frames_in")),
                          static_cast<unsigned long long>(record.number("reconnects")),
                          static_cast<unsigned long long>(record.number("discarded")));
            channel = line;
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "measured streams %llu messages in, %llu out, %llu dropped",
                  static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
                  static_cast<unsigned long long>(dropped));
    return line + channel;
}

// One end-to-end stream, and one back for the echoes, over a pair of agents
// of their own.
struct StreamOverPair {
    std::unique_ptr<AgentPair> agents;
    std::unique_ptr<ClientSide> writer;
    std::unique_ptr<ClientSide> reader;
    Path path;

    bool open(const Options& options, const veltro::bench::Programs& programs, const std::string& tag,
              const std::map<std::string, std::string>& environment, std::string& error) {
        agents = std::make_unique<AgentPair>(programs, kClientName, tag, environment);
        if (!agents->start()) {
            error = agents->error();
            return false;
        }
        writer = std::make_unique<ClientSide>(agents->host().session, kClientName);
        reader = std::make_unique<ClientSide>(agents->peer().session, kClientName);
        if (!writer->waitFor({"ChannelVersion", "1.0.0.326", "1.0.0.326"}, 30s, {"RequestPeerVersion"})) {
            error = "the agents did not connect within 30 s";
            return false;
        }
        path.there = veltro::bench::openAgentStream(*writer, *reader, kStreamNames[EndToEnd][0], options.region, error);
        if (path.there) {
            path.back = veltro::bench::openAgentStream(*reader, *writer, kStreamNames[EndToEnd][1], options.region, error);
        }
        Figures ignored;
        return path.there && path.back && measureThroughput(*path.there, 1024, 0.05, 0, ignored, error);
    }
    bool close(std::string& error) {
        path.there.reset();
        path.back.reset();
        writer.reset();
        reader.reset();
        if (agents->shutdown()) return true;
        error = agents->error();
        return false;
    }
};

// Two fresh pairs of agents with one stream each take turns with the same
// stream for each of `sizes`; the order of the two alternates from turn to
// turn, so that a busy machine weighs on both alike.
// With `toolFolder`, each turn also runs veltro-client write/read of the
// contender's own build (its client library) with the input files there.
bool compareContenders(const Options& options, const std::string& title, const Contender (&contenders)[2],
                       const std::vector<uint32_t>& sizes, const std::string& toolFolder, Summary& summary,
                       std::string& error) {
    if (sizes.empty()) return true;
    StreamOverPair pairs[2];
    for (int which = 0; which < 2; ++which) {
        const Contender& contender = contenders[which];
        if (!pairs[which].open(options, contender.programs, "-ab" + std::to_string(which), contender.environment,
                               error)) {
            error = contender.label + ": " + error;
            return false;
        }
    }
    for (uint32_t size : sizes) {
        Comparison comparison;
        comparison.title = title;
        comparison.labels[0] = contenders[0].label;
        comparison.labels[1] = contenders[1].label;
        comparison.size = size;
        double cpuSeconds[2] = {0, 0};
        double messages[2] = {0, 0};
        for (int turn = 0; turn < 2 * options.repeat; ++turn) {
            for (int which : {turn % 2, 1 - turn % 2}) {
                StreamOverPair& pair = pairs[which];
                const pid_t pids[2] = {pair.agents->host().pid, pair.agents->peer().pid};
                const double before = Usage::of(pids[0]).cpuSeconds + Usage::of(pids[1]).cpuSeconds;
                Figures figures;
                if (!measureThroughput(*pair.path.there, size, options.seconds, 0, figures, error)) return false;
                cpuSeconds[which] += Usage::of(pids[0]).cpuSeconds + Usage::of(pids[1]).cpuSeconds - before;
                messages[which] += figures.megabytesMoved * 1e6 / size;
                comparison.rate[which].push_back(figures.messagesPerSecond);
                if (!measureRoundTrips(pair.path, size, options.roundSeconds, figures, error)) return false;
                comparison.roundTripUs[which].push_back(figures.medianUs);
                if (!toolFolder.empty()) {
                    const uint32_t count = toolMessages(size, options.quick);
                    const std::string input = toolInput(toolFolder, size, count);
                    if (!measureTools(*pair.agents, size, count, input, options.region, figures, error)) return false;
                    comparison.toolRate[which].push_back(figures.messagesPerSecond);
                }
            }
        }
        for (int which = 0; which < 2; ++which) {
            comparison.cpuUs[which] = ratio(cpuSeconds[which] * 1e6, messages[which]);
        }
        summary.comparisons.push_back(comparison);
    }
    return pairs[0].close(error) && pairs[1].close(error);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "bench_endtoend: %s\n", text.c_str());
    return 1;
}

int run(const Options& options) {
    veltro::bench::Programs programs;
    programs.agent = options.agent.empty() ? options.binDir + "/veltroruvevuri" : options.agent;
    programs.client = options.binDir + "/veltro-client";
    programs.sockBridge = options.library;
    if (const std::string missing = programs.missing(); !missing.empty()) {
        return fail(missing + " (build the bench preset first, or see --bin-dir and --library)");
    }
    veltro::bench::Programs baselinePrograms;
    if (!options.baselineBinDir.empty()) {
        baselinePrograms.agent = options.baselineBinDir + "/veltroruvevuri";
        baselinePrograms.client = options.baselineBinDir + "/veltro-client";
        baselinePrograms.sockBridge = options.baselineBinDir + "/../lib/SockBridge.so";
        if (const std::string missing = baselinePrograms.missing(); !missing.empty()) {
            return fail("the baseline: " + missing);
        }
    }

    utsname machine{};
    ::uname(&machine);
    std::printf("End-to-end benchmark, %s, on %s: %s, %ld CPUs online, %s %s.\n", nowText().c_str(), machine.nodename,
                cpuModel().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release);
    std::printf("Stream regions of %s; client A keeps at most %u messages (%s) on the way; %d run%s per figure "
                "(median), %.1f s of sending per throughput run, %.1f s of round trips.\n",
                sizeText(options.region).c_str(), kWindowMessages, sizeText(gWindowBytes).c_str(), options.repeat,
                options.repeat == 1 ? "" : "s", options.seconds, options.roundSeconds);
    std::printf("Load average at the start: %s.\n\n", loadAverage().c_str());
    std::fflush(stdout);

    AgentPair agents(programs, kClientName);
    if (options.keepWork) agents.keepWork();
    auto failWithAgents = [&](const std::string& text) {
        agents.keepWork();
        return fail(text + "\n  (agents' logs kept in " + agents.workFolder() + ")");
    };
    std::printf("Starting the host and the peer agent...\n");
    std::fflush(stdout);
    if (!agents.start()) return failWithAgents(agents.error());
    const pid_t agentPids[2] = {agents.host().pid, agents.peer().pid};

    ClientSide clientA(agents.host().session, kClientName);
    ClientSide clientB(agents.peer().session, kClientName);
    if (!clientA.valid() || !clientB.valid()) return failWithAgents("the clients cannot attach to the agents' INFO regions");
    if (!clientA.waitFor({"ChannelVersion", "1.0.0.326", "1.0.0.326"}, 30s, {"RequestPeerVersion"}) ||
        !clientB.waitFor({"ChannelVersion", "1.0.0.326", "1.0.0.326"}, 30s, {"RequestPeerVersion"})) {
        return failWithAgents("the agents did not connect within 30 s");
    }

    // The measured paths and the streams that stay open, 10 in all.
    std::printf("Opening %d streams...\n", kIdleStreams);
    std::fflush(stdout);
    std::string error;
    const std::string shmSession = "e2e-shm-" + std::to_string(::getpid());
    // Its folder goes after the regions (declared after it, destroyed before it).
    struct SessionFolder {
        std::string session;
        ~SessionFolder() { veltro::bench::removeSessionFolder(session); }
    } shmFolder{shmSession};
    Path paths[kPathKinds];
    for (int k : {EndToEnd, MediaNewest, Direct}) {
        const auto open = k == Direct ? veltro::bench::openDirectStream : veltro::bench::openAgentStream;
        if (error.empty()) paths[k].there = open(clientA, clientB, kStreamNames[k][0], options.region, error);
        if (error.empty()) paths[k].back = open(clientB, clientA, kStreamNames[k][1], options.region, error);
    }
    std::vector<std::unique_ptr<Link>> quietStreams;
    for (int i = 6; i < kIdleStreams && error.empty(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Generic-e2e-idle-%04d", i);
        auto link = i % 2 == 0 ? veltro::bench::openAgentStream(clientA, clientB, name, options.region, error)
                               : veltro::bench::openAgentStream(clientB, clientA, name, options.region, error);
        if (link) quietStreams.push_back(std::move(link));
    }
    if (!error.empty()) return failWithAgents(error);
    paths[ShmHop].there = veltro::bench::openRegion(shmSession, "shm-hop-there", options.region, error);
    if (paths[ShmHop].there) paths[ShmHop].back = veltro::bench::openRegion(shmSession, "shm-hop-back", options.region, error);
    for (int k : {RawTcp, SealedTcp}) {
        if (error.empty()) paths[k].there = veltro::bench::openTcp(k == SealedTcp, error);
        if (error.empty()) paths[k].back = veltro::bench::openTcp(k == SealedTcp, error);
    }
    if (!error.empty()) return failWithAgents(error);

    // Idle: 10 streams open with their clients attached, no traffic.
    std::this_thread::sleep_for(2s);
    double idleBefore[2];
    double idleShare[2];
    for (int a = 0; a < 2; ++a) idleBefore[a] = veltro::bench::processCpuSeconds(agentPids[a]);
    const auto idleStart = Clock::now();
    while (!gStop && Clock::now() - idleStart < std::chrono::duration<double>(options.idleSeconds)) {
        std::this_thread::sleep_for(100ms);
    }
    const double idleElapsed = std::chrono::duration<double>(Clock::now() - idleStart).count();
    for (int a = 0; a < 2; ++a) {
        idleShare[a] = (veltro::bench::processCpuSeconds(agentPids[a]) - idleBefore[a]) / idleElapsed * 100;
    }
    std::printf("Idle with %d streams open, over %.1f s: host agent %.2f%%, peer agent %.2f%% of one core.\n\n",
                kIdleStreams, idleElapsed, idleShare[0], idleShare[1]);
    std::fflush(stdout);

    // Warm-up: every path once, not counted.
    for (auto& path : paths) {
        Figures ignored;
        if (path.there && !measureThroughput(*path.there, 1024, 0.05, windowFor(1024), ignored, error)) {
            return failWithAgents("warm-up: " + error);
        }
    }

    std::map<uint32_t, Measured> measured;
    for (uint32_t size : options.sizes) {
        Measured& m = measured[size];
        for (int rep = 0; rep < options.repeat; ++rep) {
            for (int k = 0; k < kPathKinds; ++k) {
                Figures figures;
                if (k == Tools) {
                    const uint32_t count = toolMessages(size, options.quick);
                    const std::string input = toolInput(agents.workFolder(), size, count);
                    if (input.empty() || !measureTools(agents, size, count, input, options.region, figures, error)) {
                        return failWithAgents(sizeText(size) + ", " + kPathLabels[k] + ": " + error);
                    }
                    m.runs[k].push_back(figures);
                    continue;
                }
                const Usage before[2] = {Usage::of(agentPids[0]), Usage::of(agentPids[1])};
                const uint32_t window = windowed(k) ? windowFor(size) : 0;
                if (!measureThroughput(*paths[k].there, size, options.seconds, window, figures, error)) {
                    return failWithAgents(sizeText(size) + ", " + kPathLabels[k] + ", stream: " + error);
                }
                if (k == EndToEnd) {
                    for (int a = 0; a < 2; ++a) m.agents.used[a] += Usage::of(agentPids[a]) - before[a];
                    m.agents.megabytes += figures.megabytesMoved;
                    m.agents.messages += figures.megabytesMoved * 1e6 / size;
                }
                const bool roundTripped = k == RawTcp ? measureTcpRoundTrips(size, options.roundSeconds, figures, error)
                                                      : measureRoundTrips(paths[k], size, options.roundSeconds, figures, error);
                if (!roundTripped) {
                    return failWithAgents(sizeText(size) + ", " + kPathLabels[k] + ", round trips: " + error);
                }
                m.runs[k].push_back(figures);
            }
        }
    }
    Summary summary;
    std::vector<uint32_t> countingSizes;
    for (uint32_t size : options.sizes) {
        if (size == 64 || size == 1024 * 1024) countingSizes.push_back(size);
    }
    std::printf("Comparing two more pairs of agents, one counting and one not...\n");
    std::fflush(stdout);
    const Contender counting[2] = {{"counted", programs, {}}, {"not counted", programs, {{"VELTRO_COUNTERS", "off"}}}};
    if (!compareContenders(options, "Counting's cost", counting, countingSizes, {}, summary, error)) {
        return failWithAgents("counting's cost: " + error);
    }
    if (!options.baselineBinDir.empty()) {
        std::printf("Comparing this build with the baseline in %s...\n", options.baselineBinDir.c_str());
        std::fflush(stdout);
        const Contender builds[2] = {{"this build", programs, {}}, {"baseline", baselinePrograms, {}}};
        if (!compareContenders(options, "Against the baseline", builds, options.sizes, agents.workFolder(), summary,
                               error)) {
            return failWithAgents("the baseline: " + error);
        }
    }
    std::printf("Setting up %d streams with %d and with %d other clients watching...\n", options.setUps,
                kSetUpWatchers[0], kSetUpWatchers[1]);
    std::fflush(stdout);
    for (int w = 0; w < 2; ++w) {
        summary.setUps[w] = measureSetUps(agents.peer().session, kSetUpWatchers[w], options.setUps, w);
    }
    for (int a = 0; a < 2; ++a) {
        summary.peakKiB[a] = veltro::bench::peakResidentKiB(agentPids[a]);
        summary.idleShare[a] = idleShare[a];
    }
    summary.counters[0] = countedBy(agents.host().session);
    summary.counters[1] = countedBy(agents.peer().session);
    summary.loadAtEnd = loadAverage();
    if (!agents.shutdown()) return failWithAgents(agents.error());
    return report(options, measured, summary);
}

// The table, the ratios, the aims, and the CSV file.
int report(const Options& options, const std::map<uint32_t, Measured>& measured, const Summary& summary) {
    const uint64_t* peakKiB = summary.peakKiB;
    const double* idleShare = summary.idleShare;
    utsname machine{};
    ::uname(&machine);
    int aims = 0;
    int aimsMet = 0;
    // `value` is a ratio to a baseline, or a share of a core in percent.
    auto aim = [&](bool met, const std::string& text, double value, bool percent = false) {
        ++aims;
        aimsMet += met ? 1 : 0;
        char shown[32];
        if (percent) {
            std::snprintf(shown, sizeof shown, "%.2f%%", value);
        } else {
            std::snprintf(shown, sizeof shown, "x%.2f", value);
        }
        std::printf("  aim: %s: %s (%s)\n", text.c_str(), met ? "met" : "MISSED", shown);
    };
    std::ostringstream csv;
    csv << "# end-to-end benchmark, " << nowText() << ", " << machine.nodename << ": " << cpuModel() << ", "
        << ::sysconf(_SC_NPROCESSORS_ONLN) << " CPUs; " << options.repeat << " runs per figure (median); load average "
        << summary.loadAtEnd << "\n";
    csv << "size_bytes,path,messages_per_s,mb_per_s,rtt_median_us,rtt_p99_us,throughput_vs_tcp,throughput_vs_shm,"
           "throughput_vs_sealedtcp,"
           "median_vs_tcp,median_vs_shm,host_cpu_ms_per_mb,peer_cpu_ms_per_mb,host_peak_rss_kib,peer_peak_rss_kib,"
           "host_idle_cpu_percent,peer_idle_cpu_percent\n";
    std::string csvRows[kPathKinds];
    for (const auto& [size, m] : measured) {
        Figures f[kPathKinds];
        for (int k = 0; k < kPathKinds; ++k) f[k] = medianOf(m.runs[k]);
        double cpuMsPerMb[2];
        for (int a = 0; a < 2; ++a) cpuMsPerMb[a] = ratio(m.agents.used[a].cpuSeconds * 1000, m.agents.megabytes);
        std::printf("== %s payload\n", sizeText(size).c_str());
        std::printf("  %-24s %12s %10s %12s %12s\n", "path", "messages/s", "MB/s", "median us", "p99 us");
        for (int k = 0; k < kPathKinds; ++k) {
            if (k == Tools) {
                std::printf("  %-24s %12.0f %10.1f %12s %12s\n", kPathLabels[k], f[k].messagesPerSecond,
                            f[k].megabytesPerSecond, "-", "-");
                continue;
            }
            std::printf("  %-24s %12.0f %10.1f %12.1f %12.1f\n", kPathLabels[k], f[k].messagesPerSecond,
                        f[k].megabytesPerSecond, f[k].medianUs, f[k].p99Us);
        }
        for (int k : {RawTcp, SealedTcp, ShmHop}) {
            const char* against = k == RawTcp ? "raw TCP:" : k == SealedTcp ? "sealed TCP:" : "shm hop:";
            std::printf("  documented / %-12s throughput x%.2f, median x%.2f, p99 x%.2f\n",
                        against, ratio(f[0].messagesPerSecond, f[k].messagesPerSecond),
                        ratio(f[0].medianUs, f[k].medianUs), ratio(f[0].p99Us, f[k].p99Us));
        }
        std::printf("  documented against the shortcut: throughput x%.2f (Media against the direct writer, the "
                    "same kind of stream), veltro-client x%.2f\n",
                    ratio(f[MediaNewest].messagesPerSecond, f[Direct].messagesPerSecond),
                    ratio(f[Tools].messagesPerSecond, f[Direct].messagesPerSecond));
        std::printf("  one round trip, median: the write returns after %.1f us, the far end has it after %.1f us "
                    "(documented); %.1f and %.1f us (shm hop)\n",
                    f[0].writeUs, f[0].oneWayUs, f[ShmHop].writeUs, f[ShmHop].oneWayUs);
        const Usage& host = m.agents.used[0];
        const Usage& peer = m.agents.used[1];
        std::printf("  agents' CPU time per MB moved: host %.2f ms (%.0f%% in the kernel), peer %.2f ms (%.0f%%); their "
                    "threads slept %.2f and %.2f times per message\n",
                    cpuMsPerMb[0], host.kernelPercent(), cpuMsPerMb[1], peer.kernelPercent(),
                    ratio(host.sleeps, m.agents.messages),
                    ratio(peer.sleeps, m.agents.messages));
        const double throughputVsTcp = ratio(f[0].messagesPerSecond, f[RawTcp].messagesPerSecond);
        const double medianVsTcp = ratio(f[0].medianUs, f[RawTcp].medianUs);
        const double throughputVsSealed = ratio(f[0].messagesPerSecond, f[SealedTcp].messagesPerSecond);
        const std::string at = sizeText(size) + ": ";
        // The aims are the documented path's: what a client that follows the guide gets.
        if (size == 64 || size == 1024) {
            aim(throughputVsTcp >= 1.0, at + "documented messages/s at least raw TCP's", throughputVsTcp);
        }
        if (size == 64 * 1024 || size == 1024 * 1024) {
            aim(throughputVsSealed >= 0.9, at + "documented MB/s at least 0.9 times sealed TCP's", throughputVsSealed);
        }
        if (size == 64) {
            const double cpuUsPerMessage = ratio((host.cpuSeconds + peer.cpuSeconds) * 1e6, m.agents.messages);
            aim(cpuUsPerMessage <= 10, at + "both agents' CPU per message at most 10 us (us shown)", cpuUsPerMessage);
        }
        if (size == 64) {
            aim(medianVsTcp <= 2.5, at + "documented round-trip median at most 2.5 times raw TCP's ping-pong",
                medianVsTcp);
        }
        if (size == 64 * 1024) {
            aim(medianVsTcp <= 3, at + "documented round-trip median at most 3 times raw TCP's ping-pong", medianVsTcp);
        }
        std::printf("\n");
        for (int k = 0; k < kPathKinds; ++k) {
            char line[512];
            std::snprintf(line, sizeof line, "%u,%s,%.0f,%.2f,%.1f,%.1f,%.3f,%.3f,%.3f,%.3f,%.3f", size, kPathKeys[k],
                          f[k].messagesPerSecond, f[k].megabytesPerSecond, f[k].medianUs, f[k].p99Us,
                          ratio(f[k].messagesPerSecond, f[RawTcp].messagesPerSecond),
                          ratio(f[k].messagesPerSecond, f[ShmHop].messagesPerSecond),
                          ratio(f[k].messagesPerSecond, f[SealedTcp].messagesPerSecond),
                          ratio(f[k].medianUs, f[RawTcp].medianUs), ratio(f[k].medianUs, f[ShmHop].medianUs));
            csvRows[k] += line;
            if (k == EndToEnd) {
                std::snprintf(line, sizeof line, ",%.3f,%.3f,%llu,%llu,%.3f,%.3f\n", cpuMsPerMb[0], cpuMsPerMb[1],
                              static_cast<unsigned long long>(peakKiB[0]), static_cast<unsigned long long>(peakKiB[1]),
                              idleShare[0], idleShare[1]);
                csvRows[k] += line;
            } else {
                csvRows[k] += ",,,,,,\n";
            }
        }
    }
    // Grouped by path, so that a plot draws each path's line unbroken.
    for (const std::string& rows : csvRows) csv << rows;
    std::printf("Agents: peak resident memory host %.1f MiB, peer %.1f MiB.\n", peakKiB[0] / 1024.0,
                peakKiB[1] / 1024.0);
    std::printf("Idle with %d streams open: host %.2f%%, peer %.2f%% of one core.\n", kIdleStreams, idleShare[0],
                idleShare[1]);
    std::printf("Stream set-up, from a new client's request to its \"StreamUp\", and INFO round trip, from a "
                "request to its answer in the client's handler (milliseconds):\n");
    for (int w = 0; w < 2; ++w) {
        const SetUps& setUps = summary.setUps[w];
        const double streamMedian = percentile(setUps.streamMs, 0.5);
        const double streamMax = setUps.streamMs.empty() ? 0 : *std::max_element(setUps.streamMs.begin(), setUps.streamMs.end());
        const double infoMedian = percentile(setUps.infoMs, 0.5);
        std::printf("  %d watching: set-up median %.1f, p90 %.1f, max %.1f; INFO median %.2f, max %.2f; %d of %d "
                    "unanswered within %lld s\n",
                    kSetUpWatchers[w], streamMedian, percentile(setUps.streamMs, 0.9), streamMax, infoMedian,
                    setUps.infoMs.empty() ? 0 : *std::max_element(setUps.infoMs.begin(), setUps.infoMs.end()),
                    setUps.missed, options.setUps, static_cast<long long>(kSetUpDeadline.count()));
        const std::string watching = " (" + std::to_string(kSetUpWatchers[w]) + " watching)";
        auto aimMs = [&](bool met, const std::string& text, double value) {
            ++aims;
            aimsMet += met ? 1 : 0;
            std::printf("  aim: %s%s: %s (%.1f ms)\n", text.c_str(), watching.c_str(), met ? "met" : "MISSED", value);
        };
        aimMs(setUps.missed == 0 && streamMedian <= 50, "stream set-up median at most 50 ms", streamMedian);
        aimMs(setUps.missed == 0 && streamMax <= 200, "no stream set-up above 200 ms", streamMax);
        aimMs(setUps.missed == 0 && infoMedian <= 5, "INFO round trip median at most 5 ms", infoMedian);
    }
    std::printf("What the agents counted (their statistics): host: %s.\n  peer: %s.\n", summary.counters[0].c_str(),
                summary.counters[1].c_str());
    for (const Comparison& comparison : summary.comparisons) {
        double rates[2];
        double roundTrips[2];
        for (int which = 0; which < 2; ++which) {
            rates[which] = percentile(comparison.rate[which], 0.5);
            roundTrips[which] = percentile(comparison.roundTripUs[which], 0.5);
        }
        const uint32_t size = comparison.size;
        std::printf("%s, %s end to end: %.0f messages/s (%.1f MB/s) %s, %.0f (%.1f MB/s) %s, median of %zu turns "
                    "each (x%.2f); both agents' CPU time per message %.2f us %s, %.2f us %s (x%.2f)\n",
                    comparison.title.c_str(), sizeText(size).c_str(), rates[0], rates[0] * size / 1e6,
                    comparison.labels[0].c_str(), rates[1], rates[1] * size / 1e6, comparison.labels[1].c_str(),
                    comparison.rate[0].size(), ratio(rates[0], rates[1]), comparison.cpuUs[0],
                    comparison.labels[0].c_str(), comparison.cpuUs[1], comparison.labels[1].c_str(),
                    ratio(comparison.cpuUs[0], comparison.cpuUs[1]));
        std::printf("  round trip, median of the turns' medians: %.1f us %s, %.1f us %s (x%.2f)\n", roundTrips[0],
                    comparison.labels[0].c_str(), roundTrips[1], comparison.labels[1].c_str(),
                    ratio(roundTrips[0], roundTrips[1]));
        if (!comparison.toolRate[0].empty()) {
            const double tools[2] = {percentile(comparison.toolRate[0], 0.5), percentile(comparison.toolRate[1], 0.5)};
            std::printf("  veltro-client write/read of each build: %.0f messages/s (%.1f MB/s) %s, %.0f (%.1f MB/s) %s "
                        "(x%.2f)\n",
                        tools[0], tools[0] * size / 1e6, comparison.labels[0].c_str(), tools[1], tools[1] * size / 1e6,
                        comparison.labels[1].c_str(), ratio(tools[0], tools[1]));
        }
        if (comparison.title == "Counting's cost") {
            aim(rates[0] >= 0.97 * rates[1], "counted at least 0.97 times not counted, " + sizeText(size),
                ratio(rates[0], rates[1]));
        }
    }
    const double idleWorst = std::max(idleShare[0], idleShare[1]);
    aim(idleWorst < 1.0, "idle under 1% of one core", idleWorst, true);
    std::printf("Aims met: %d of %d. Load average at the end: %s.\n", aimsMet, aims, summary.loadAtEnd.c_str());
    if (!options.csv.empty()) {
        std::ofstream out(options.csv, std::ios::binary | std::ios::trunc);
        out << csv.str();
        if (!out.flush()) return fail("cannot write " + options.csv);
        std::printf("Figures written to %s.\n", options.csv.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"The end-to-end benchmark: client to host agent to SockBridge to peer agent to client, against one "
                 "hop of raw loopback TCP, the same hop sealed, and one shared-memory hop."};
    app.add_option("--sizes", options.sizes, "payload sizes in bytes")->delimiter(',')->check(CLI::Range(1u, 16u << 20));
    app.add_option("--region", options.region, "size of every stream region in bytes")->check(CLI::Range(64u, 64u << 20));
    app.add_option("--repeat", options.repeat, "runs per figure; the median is reported")->check(CLI::Range(1, 20));
    app.add_option("--seconds", options.seconds, "sending time of one throughput run")->check(CLI::Range(0.05, 30.0));
    app.add_option("--round-seconds", options.roundSeconds, "time of one round-trip run")->check(CLI::Range(0.05, 30.0));
    app.add_option("--idle-seconds", options.idleSeconds, "how long the idle agents are watched")
        ->check(CLI::Range(0.5, 120.0));
    app.add_option("--set-ups", options.setUps, "streams set up with each number of watching clients")
        ->check(CLI::Range(1, 500));
    app.add_option("--window-bytes", gWindowBytes, "end to end: the most bytes client A keeps on the way")
        ->check(CLI::Range(64u * 1024, kMaxWindowBytes));
    app.add_flag("--quick", options.quick, "short runs, to check that everything works (1 run, 0.2 s each, 2 s idle, 5 set-ups)");
    app.add_option("--csv", options.csv, "write the figures to this CSV file");
    app.add_option("--bin-dir", options.binDir, "folder of veltroruvevuri and veltro-client (default: this program's)");
    app.add_option("--agent", options.agent,
                   "the agent program (default: veltroruvevuri in --bin-dir); a script that execs it under a tool, "
                   "such as valgrind, works too");
    app.add_option("--library", options.library, "the SockBridge library (default: ../lib/SockBridge.so from --bin-dir)");
    app.add_option("--baseline-bin-dir", options.baselineBinDir,
                   "also compare end to end with the agent, veltro-client and ../lib/SockBridge.so of another build "
                   "in this folder, two pairs of agents taking turns");
    app.add_flag("--keep-work", options.keepWork, "keep the agents' work folder (logs, configurations)");
    CLI11_PARSE(app, argc, argv);
    if (options.quick) {
        options.repeat = 1;
        options.seconds = 0.2;
        options.roundSeconds = 0.2;
        options.idleSeconds = 2;
        options.setUps = 5;
    }
    if (options.binDir.empty()) options.binDir = ownFolder();
    if (options.library.empty()) options.library = options.binDir + "/../lib/SockBridge.so";

    veltro::bench::catchStopSignals();
    const int code = run(options);
    return gStop ? 130 : code;
}
