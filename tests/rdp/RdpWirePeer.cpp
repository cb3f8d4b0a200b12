// The endpoint end of the RDP tests without an agent: listens where the
// plug-in looks for the peer agent of a client name (<folder>/<name>.sock),
// takes the plug-in's connection and speaks the wire with WireLink.
//
//   rdp_wire_peer --dir FOLDER [--name CLIENT] [--mode check|collect|hostile|bench] [--wait S]
//
// check: sends messages of 0 B to 1 MiB (and 300 small ones) to the echoing
// host and compares every echo byte for byte; prints "RESULT PASS ..." or
// "RESULT FAIL ...".
// collect: prints every message it gets, then how the link ended.
// hostile: after HELLO, sends a frame of an unknown type; passes when the
// plug-in ends the connection and nothing came back.
// bench: against the host's serve mode, one "BENCH" line: MB/s each way at
// 64 KiB and 1 MiB, and the round trip of 64 B (median, p99).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WireLink.h"

namespace {

using namespace VeltroVirtualChannel;
using namespace std::chrono_literals;

rdptest::Bytes pattern(std::size_t size, std::uint32_t seed) {
    rdptest::Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x);
    }
    return bytes;
}

double seconds(rdptest::Clock::time_point from) {
    return std::chrono::duration<double>(rdptest::Clock::now() - from).count();
}

rdptest::Bytes request(char kind, std::size_t size) {
    rdptest::Bytes bytes = pattern(size, 11);
    bytes[0] = std::uint8_t(kind);
    return bytes;
}

// One way, endpoint to host: `count` messages of `size` counted by the host; MB/s.
double upRate(rdptest::WireLink& link, std::size_t size, int count, bool& intact) {
    const rdptest::Bytes message = request('S', size);
    const auto start = rdptest::Clock::now();
    for (int i = 0; i < count; ++i)
        if (!link.send(message, 30s)) return intact = false, 0.0;
    auto reply = link.send(request('C', 1), 30s) ? link.receive(60s) : std::nullopt;
    const double secs = seconds(start);
    intact = intact && reply && std::string(reply->begin(), reply->end()) == std::to_string(size * count);
    return double(size) * count / secs / 1e6;
}

// One way, host to endpoint: `count` messages of `size` asked for with 'G'; MB/s.
double downRate(rdptest::WireLink& link, std::size_t size, int count, bool& intact) {
    rdptest::Bytes ask(9, 0);
    ask[0] = 'G';
    for (int i = 0; i < 4; ++i) {
        ask[1 + i] = std::uint8_t(std::uint32_t(count) >> (8 * i));
        ask[5 + i] = std::uint8_t(std::uint32_t(size) >> (8 * i));
    }
    const auto start = rdptest::Clock::now();
    if (!link.send(ask, 30s)) return intact = false, 0.0;
    for (int i = 0; i < count; ++i) {
        auto message = link.receive(60s);
        if (!message || message->size() != size) return intact = false, 0.0;
    }
    return double(size) * count / seconds(start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, name = "Parlox", mode = "check";
    int waitSeconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--dir") folder = argv[i + 1];
        else if (option == "--name") name = argv[i + 1];
        else if (option == "--mode") mode = argv[i + 1];
        else if (option == "--wait") waitSeconds = std::atoi(argv[i + 1]);
        else return 2;
    }
    mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/" + name + ".sock";
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        std::printf("RESULT FAIL cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("LISTENING %s\n", path.c_str());
    std::fflush(stdout);
    timeval limit{waitSeconds, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::unlink(path.c_str());
    if (fd < 0) {
        std::printf("RESULT FAIL no connection from the plug-in within %d s\n", waitSeconds);
        return 1;
    }
    rdptest::ByteStream stream;
    stream.fd = fd;
    stream.read = [fd](std::uint8_t* into, std::size_t size) -> long {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got > 0) return long(got);
        return got < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    };
    stream.write = [fd](const std::uint8_t* from, std::size_t size) -> long {
        const ssize_t wrote = ::send(fd, from, size, MSG_NOSIGNAL);
        if (wrote >= 0) return long(wrote);
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    };
    rdptest::WireLink link(stream, name);
    if (!link.handshake(false, 20s)) {
        std::printf("RESULT FAIL handshake: %s\n", link.problem().c_str());
        return 1;
    }
    if (mode == "hostile") {
        link.sendRaw({1, 0, 0, 0, 0x42}, 5s);  // a frame of the unknown type 0x42
        const bool ended = link.awaitEnd(5s);
        const bool nothingBack = !link.receive(0ms);
        std::printf("RESULT %s hostile peer: link ended=%d (%s), nothing delivered=%d\n",
                    ended && nothingBack ? "PASS" : "FAIL", int(ended), link.problem().c_str(), int(nothingBack));
        return ended && nothingBack ? 0 : 1;
    }
    if (mode == "collect") {
        // Every message as a line ("GOT <size> <bytes when printable>"), until the link ends.
        while (auto message = link.receive(30s)) {
            const bool text = std::all_of(message->begin(), message->end(), [](std::uint8_t c) { return c >= 0x20 && c < 0x7f; });
            std::printf("GOT %zu %s\n", message->size(), text ? std::string(message->begin(), message->end()).c_str() : "-");
        }
        std::printf("END %s\n", link.problem().c_str());
        return 0;
    }
    if (mode == "bench") {
        // Against the host's serve mode: each size one way and the other,
        // then round trips of 64 B, one at a time.
        bool intact = true;
        const double up64k = upRate(link, 64 * 1024, 800, intact), down64k = downRate(link, 64 * 1024, 800, intact);
        const double up1m = upRate(link, 1024 * 1024, 48, intact), down1m = downRate(link, 1024 * 1024, 48, intact);
        std::vector<double> trips;
        const rdptest::Bytes small = request('E', 64);
        for (int i = 0; i < 1000 && intact; ++i) {
            const auto start = rdptest::Clock::now();
            auto echo = link.send(small, 5s) ? link.receive(5s) : std::nullopt;
            if (!echo || *echo != small) intact = false;
            else trips.push_back(seconds(start) * 1e6);
        }
        std::sort(trips.begin(), trips.end());
        std::printf("BENCH up64k_MBps=%.1f down64k_MBps=%.1f up1m_MBps=%.1f down1m_MBps=%.1f rtt64_median_us=%.0f "
                    "rtt64_p99_us=%.0f intact=%d\n",
                    up64k, down64k, up1m, down1m, trips.empty() ? 0.0 : trips[trips.size() / 2],
                    trips.empty() ? 0.0 : trips[trips.size() * 99 / 100], int(intact));
        return intact ? 0 : 1;
    }
    // check
    std::vector<std::size_t> sizes = {0, 1, 63, 64, 65530, 65536, 65537, 300000, 1u << 20};
    for (int i = 0; i < 300; ++i) sizes.push_back(std::size_t(1 + i % 97));
    std::size_t bytes = 0, bad = 0, count = 0;
    const auto start = rdptest::Clock::now();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const rdptest::Bytes message = pattern(sizes[i], std::uint32_t(i));
        if (!link.send(message, 20s)) break;
        auto echo = link.receive(20s);
        if (!echo) break;
        if (*echo != message) ++bad;
        ++count;
        bytes += message.size();
    }
    const bool pass = count == sizes.size() && bad == 0;
    std::printf("RESULT %s bare channel: %zu/%zu messages echoed intact, %zu bytes each way, %.2f s%s%s\n",
                pass ? "PASS" : "FAIL", count - bad, sizes.size(), bytes, seconds(start),
                link.failed() ? ", link: " : "", link.problem().c_str());
    return pass ? 0 : 1;
}
