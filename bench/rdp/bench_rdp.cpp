// The agents' half of the RDP benchmark (bench/rdp/run.sh): a client of the
// host agent (inside the xrdp session) and a client of the peer agent (beside
// xfreerdp) in this process, as the SDK guide has them: streams asked for by
// INFO requests, messages through the shared-memory regions, at most a
// window of messages on the way (the agents drop nothing of a "Generic"
// stream, they slow its writer). Prints one "BENCH" line with the figures
// that bench/rdp/run.sh sets beside the bare channel's.
//
//   bench_rdp --host-session S --peer-session S --host-pid PID [--client NAME] [--tag T]
//
// T (default 1) names this run's streams, so that runs one after another on
// the same agents do not meet streams of the last one.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/endtoend/Links.h"

namespace {

using namespace std::chrono_literals;
using veltro::bench::Clock;
using veltro::bench::Link;

constexpr auto kStall = 10s;
constexpr std::uint32_t kRegion = 1024 * 1024;
constexpr std::uint32_t kWindowBytes = 8u * 1024 * 1024;  // below the agents' bounds of queued payloads

std::atomic<bool> gStop{false};

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// `count` messages of `size` one way, at most a window of them on the way; MB/s
// from the first send to the last arrival, or a negative value on a loss.
double oneWay(Link& link, std::uint32_t size, std::uint32_t count) {
    link.inlet().expect(size);
    std::string message(size, 'r');
    const std::uint32_t window = std::clamp<std::uint32_t>(kWindowBytes / size, 2, 512);
    const auto start = Clock::now();
    for (std::uint32_t sent = 0; sent < count; ++sent) {
        if (sent >= window && !link.inlet().waitReceived(sent - window + 1, kStall, gStop)) return -1;
        veltro::bench::stamp(message, sent);
        if (!link.send(message)) return -1;
    }
    if (!link.inlet().waitReceived(count, kStall, gStop) || link.inlet().damaged()) return -1;
    return double(size) * count / seconds(start, link.inlet().lastArrival()) / 1e6;
}

long residentKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The agents' half of the RDP benchmark"};
    std::string hostSession, peerSession, clientName = "Parlox", tag = "1";
    int hostPid = 0;
    app.add_option("--host-session", hostSession)->required();
    app.add_option("--peer-session", peerSession)->required();
    app.add_option("--host-pid", hostPid)->required();
    app.add_option("--client", clientName);
    app.add_option("--tag", tag);
    CLI11_PARSE(app, argc, argv);

    veltro::bench::ClientSide host(hostSession, clientName), peer(peerSession, clientName);
    if (!host.valid() || !peer.valid()) {
        std::fprintf(stderr, "bench_rdp: no agent in one of the sessions\n");
        return 1;
    }
    std::string error;
    auto up = veltro::bench::openAgentStream(peer, host, "Generic-rdp-bench-up-" + tag, kRegion, error);
    auto down = up ? veltro::bench::openAgentStream(host, peer, "Generic-rdp-bench-down-" + tag, kRegion, error) : nullptr;
    if (!down) {
        std::fprintf(stderr, "bench_rdp: %s\n", error.c_str());
        return 1;
    }
    const double up64k = oneWay(*up, 64 * 1024, 800), down64k = oneWay(*down, 64 * 1024, 800);
    const double up1m = oneWay(*up, 1024 * 1024, 48), down1m = oneWay(*down, 1024 * 1024, 48);

    // Round trips of 64 B, one at a time: the host's client echoes.
    up->inlet().echoInto(down.get());
    down->inlet().expect(64);
    std::string small(64, 'e');
    std::vector<double> trips;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        veltro::bench::stamp(small, i);
        const auto before = Clock::now();
        if (!up->send(small) || !down->inlet().waitReceived(i + 1, kStall, gStop)) break;
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    std::sort(trips.begin(), trips.end());
    up->inlet().expect(64 * 1024);  // no more echoes

    // The host agent's resident memory while 1 GiB goes from a host client to a peer client.
    const long before = residentKib(hostPid);
    std::atomic<bool> moving{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (moving) {
            peak = std::max(peak.load(), residentKib(hostPid));
            std::this_thread::sleep_for(50ms);
        }
    });
    const double gib = oneWay(*down, 1024 * 1024, 1024);
    moving = false;
    sampler.join();
    const long after = residentKib(hostPid);

    const bool intact = up64k > 0 && down64k > 0 && up1m > 0 && down1m > 0 && trips.size() == 1000 && gib > 0;
    std::printf("BENCH up64k_MBps=%.1f down64k_MBps=%.1f up1m_MBps=%.1f down1m_MBps=%.1f rtt64_median_us=%.0f "
                "rtt64_p99_us=%.0f gib_MBps=%.1f host_rss_kib_before=%ld host_rss_kib_peak=%ld host_rss_kib_after=%ld "
                "intact=%d\n",
                up64k, down64k, up1m, down1m, trips.empty() ? 0.0 : trips[trips.size() / 2],
                trips.empty() ? 0.0 : trips[trips.size() * 99 / 100], gib, before, peak.load(), after, int(intact));
    return intact ? 0 : 1;
}
