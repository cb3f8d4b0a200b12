/*
 * One thread does all the socket work: it accepts an open, connects onward to the endpoint,
 * answers with one byte, then copies what arrives on either side to the other. A pipe wakes it
 * from poll when a test injects bytes or the object is destroyed. Tests reach the thread through
 * atomic flags and counters and two byte queues under a mutex, so a connection's descriptors stay
 * local to the loop.
 */
#include "RdpTestRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltro::test::rdp {

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Writes all of it, waiting for room (the far side reads on its own thread).
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    // A send may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a
    // closed far side into an error instead of a SIGPIPE that would end the test process.
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The -1 makes a second call harmless and makes poll skip the entry, whose revents then stay 0.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

RdpTestRelay::RdpTestRelay(std::string apiSocket, std::string endpointSocket)
    : apiSocket_(std::move(apiSocket)), endpointSocket_(std::move(endpointSocket)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(apiSocket_);
    ::unlink(apiSocket_.c_str());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
        closeFd(listener_);
    }
    // Without a pipe the loop still notices stop_ and injected bytes, because its poll returns
    // after 100 ms at the latest.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started last, since the thread uses the listener and the pipe set up above.
    thread_ = std::thread([this] { run(); });
}

RdpTestRelay::~RdpTestRelay() {
    // The flag goes first, so the woken thread sees it; the descriptors close only after the join,
    // as the thread polls them until then.
    stop_.store(true);
    if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
    closeFd(listener_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    ::unlink(apiSocket_.c_str());
}

void RdpTestRelay::inject(bool toEndpoint, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(injectMutex_);
        auto& into = toEndpoint ? toEndpoint_ : toHost_;
        into.insert(into.end(), bytes.begin(), bytes.end());
    }
    if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
}

void RdpTestRelay::run() {
    int host = -1;      // the fake libxrdpapi's accepted channel
    int endpoint = -1;  // our connection to the endpoint's RdpBridge
    std::vector<std::uint8_t> buffer(256 * 1024);
    while (!stop_.load()) {
        pollfd entries[4] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {host, POLLIN, 0}, {endpoint, POLLIN, 0}};
        if (::poll(entries, 4, 100) < 0) continue;
        if (entries[0].revents != 0) {
            char drain[64];
            [[maybe_unused]] auto n = ::read(wake_[0], drain, sizeof drain);
        }
        if (entries[1].revents != 0) {
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                // The open request: the channel's name, a newline.
                char request[128] = {};
                // Read byte by byte so that nothing after the newline is taken from the channel's
                // own data.
                std::size_t have = 0;
                while (have < sizeof request - 1 && ::recv(accepted, request + have, 1, 0) == 1 && request[have] != '\n') ++have;
                if (refuse_.load()) {
                    ++refusedCount_;
                    const char no = 0;
                    ::send(accepted, &no, 1, MSG_NOSIGNAL);
                    ::close(accepted);
                } else {
                    // The newest open replaces the last, as a takeover does.
                    closeFd(host);
                    closeFd(endpoint);
                    endpoint = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    const sockaddr_un address = addressOf(endpointSocket_);
                    // The endpoint is tried before the host gets its answer, so a missing endpoint
                    // counts as a refused open.
                    if (::connect(endpoint, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                        closeFd(endpoint);
                        ++refusedCount_;
                        const char no = 0;
                        ::send(accepted, &no, 1, MSG_NOSIGNAL);
                        ::close(accepted);
                    } else {
                        host = accepted;
                        // Counted before the answer goes out, so a host that has its yes is
                        // already in opens().
                        ++opens_;
                        const char yes = 1;
                        ::send(host, &yes, 1, MSG_NOSIGNAL);
                    }
                }
            }
        }
        std::vector<std::uint8_t> toEndpoint, toHost;
        {
            // Swapped out so that the writes below run without the lock. Bytes for a side that is
            // not connected are dropped, and mute_ does not hold injected bytes back.
            std::lock_guard lock(injectMutex_);
            toEndpoint.swap(toEndpoint_);
            toHost.swap(toHost_);
        }
        if (endpoint >= 0 && !toEndpoint.empty()) writeAll(endpoint, toEndpoint.data(), toEndpoint.size());
        if (host >= 0 && !toHost.empty()) writeAll(host, toHost.data(), toHost.size());
        // Either end closing closes the other, as chansrv and the plug-in do.
        for (const auto& [from, to] : {std::pair{2, 3}, std::pair{3, 2}}) {
            int& source = from == 2 ? host : endpoint;
            int& target = to == 2 ? host : endpoint;
            if (source < 0 || entries[from].revents == 0) continue;
            // The revents may belong to a connection that the accept above has just replaced;
            // MSG_DONTWAIT then gives EAGAIN instead of blocking the thread on the new one.
            const ssize_t n = ::recv(source, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closeFd(host);
                closeFd(endpoint);
                break;
            }
            // Muted bytes are still read, so the writer never sees its socket fill up or close.
            if (n > 0 && !mute_.load() && target >= 0) writeAll(target, buffer.data(), static_cast<std::size_t>(n));
        }
    }
    closeFd(host);
    closeFd(endpoint);
}

}  // namespace veltro::test::rdp
