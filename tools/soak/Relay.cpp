/*
 * Carries bytes between two loopback TCP connections from a single poll loop. Signals arrive
 * through a descriptor in the same poll set, so a cut or a stop takes effect between two passes
 * and needs no lock. Each direction owns a Pipe that is refilled only once it is empty, so a slow
 * receiver holds its sender back. A connection's byte counts reach the run's totals only through
 * `drop`, which therefore runs before a pair is replaced and once more before the report.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "SoakCommon.h"

namespace soak {
namespace {

// The most one direction holds at a time, since a pipe takes a single read and then has to drain.
constexpr std::size_t kBufferBytes = 256 * 1024;

// A socket (or any descriptor) that closes itself; reset() closes it with
// an RST when asked to.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(false); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // The source is left at -1, so its destructor does not close the descriptor that has moved
    // here.
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close(false);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close(bool reset) {
        if (fd_ < 0) return;
        if (reset) {
            // Lingering for zero seconds makes close() discard unsent data and send an RST instead
            // of the usual FIN.
            linger hard{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        ::close(fd_);
        // Makes a second close a no-op; otherwise it could hit an unrelated descriptor that has
        // been given the same number.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a connection: bytes read from `from` wait here until
// `to` takes them.
struct Pipe {
    std::vector<char> bytes;
    // `sent` is the offset of the first byte not yet taken. `total` grows on writing, not on
    // reading, so bytes lost in a cut are not counted.
    std::size_t sent = 0;
    uint64_t total = 0;
    bool pending() const { return sent < bytes.size(); }
};

// Reads into the pipe when it is empty, writes out what it holds. False when
// a side ended or failed.
bool pump(int from, int to, Pipe& pipe, short fromEvents, short toEvents) {
    if (!pipe.pending() && (fromEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        pipe.bytes.resize(kBufferBytes);
        const ssize_t got = ::read(from, pipe.bytes.data(), pipe.bytes.size());
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
        // Shrinks the buffer to what arrived: 1000 bytes read leave 1000 of the 262144. After
        // EAGAIN or EINTR it becomes empty, so the zero filling is never sent as data.
        pipe.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        pipe.sent = 0;
    }
    if (pipe.pending()) {  // EAGAIN leaves the rest for the next POLLOUT
        // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
        // SIGPIPE that would end the process. A partial write only moves `sent`: with 100000 of
        // 262144 bytes taken, the next call offers the other 162144.
        const ssize_t put = ::send(to, pipe.bytes.data() + pipe.sent, pipe.bytes.size() - pipe.sent, MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (put > 0) {
            pipe.sent += static_cast<std::size_t>(put);
            pipe.total += static_cast<uint64_t>(put);
        }
    }
    if ((toEvents & (POLLHUP | POLLERR)) != 0) return false;
    return true;
}

// The rename makes the file appear under its final name with its content in place, so a script
// waiting for it cannot read half a number. The inner block closes the stream first.
bool writePortFile(const std::string& path, uint16_t port) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part);
        out << port << "\n";
        if (!out) return false;
    }
    return std::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace

int relay(const std::string& portFile, uint16_t targetPort, const std::string& report) {
    // The signals must be blocked to be read from the signalfd; unblocked, SIGUSR1 would end the
    // process by its default action.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    Socket signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Port 0 lets the kernel choose; getsockname() below puts the chosen port into `address`. The
    // port file comes last, so whoever reads it can already connect.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (!signalFd || !listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !writePortFile(portFile, ntohs(address.sin_port))) {
        std::perror("veltro-soak-client relay: cannot listen");
        return 1;
    }
    Socket peer;
    Socket host;
    Pipe toHost;
    Pipe toPeer;
    uint64_t connections = 0;
    uint64_t cuts = 0;
    uint64_t bytesToHost = 0;
    uint64_t bytesToPeer = 0;
    // Harmless without a connection: the pipes then add zero and the sockets ignore the close.
    const auto drop = [&](bool reset) {
        bytesToHost += toHost.total;
        bytesToPeer += toPeer.total;
        toHost = Pipe{};
        toPeer = Pipe{};
        peer.close(reset);
        host.close(reset);
    };
    for (bool running = true; running;) {
        // `peer` and `host` are set and dropped together, so one test covers both. Without a pair,
        // only the first two entries are polled.
        const bool paired = static_cast<bool>(peer);
        pollfd fds[4] = {{signalFd.get(), POLLIN, 0},
                         {listener.get(), POLLIN, 0},
                         {peer.get(), static_cast<short>(toHost.pending() ? 0 : POLLIN), 0},
                         {host.get(), static_cast<short>(toPeer.pending() ? 0 : POLLIN), 0}};
        // A pipe holding bytes waits for its target to be writable, and its source is not asked
        // for input meanwhile. Asking for POLLOUT on an empty pipe would make poll() return at
        // once, over and over.
        if (toHost.pending()) fds[3].events |= POLLOUT;
        if (toPeer.pending()) fds[2].events |= POLLOUT;
        if (::poll(fds, paired ? 4 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd.get(), &info, sizeof(info)) == sizeof(info)) {
                if (info.ssi_signo == SIGUSR1) {
                    // A signal that finds no connection is not counted as a cut.
                    if (peer) ++cuts;
                    drop(true);
                } else {
                    running = false;
                }
            }
            // Polls afresh, because the other results may belong to sockets just closed.
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) continue;
            // The old pair goes before the new target is tried, so it is gone even if that connect
            // fails.
            drop(false);
            Socket upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in target = loopback(targetPort);
            if (!upstream || ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
                continue;  // the host agent does not listen: the peer tries again
            }
            // Only now, as connect() on a non-blocking socket could return before the connection
            // is made.
            nonBlocking(accepted.get());
            nonBlocking(upstream.get());
            peer = std::move(accepted);
            host = std::move(upstream);
            ++connections;
            continue;
        }
        if (!paired) continue;
        // The events swap places because each socket is the source of one pipe and the target of
        // the other.
        if (!pump(peer.get(), host.get(), toHost, fds[2].revents, fds[3].revents) ||
            !pump(host.get(), peer.get(), toPeer, fds[3].revents, fds[2].revents)) {
            drop(false);
        }
    }
    drop(false);
    writeReport(report, {{"connections", connections},
                         {"cuts", cuts},
                         {"bytes_to_host", bytesToHost},
                         {"bytes_to_peer", bytesToPeer}});
    return 0;
}

}  // namespace soak
