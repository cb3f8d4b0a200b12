// SockBridge's sockets on POSIX: BSD sockets, poll(), an eventfd as wake-up.
#include "channels/common/Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>


namespace VeltroVirtualChannel::channels::net {

static_assert(sizeof(sockaddr_storage) <= sizeof(Address::storage));

bool startUp(int& error) {
    error = 0;
    return true;
}

void SocketTraits::close(Native socket) noexcept { ::close(static_cast<int>(socket)); }

std::string errorText(int error) { return std::system_category().message(error); }
bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool isAddressInUse(int error) { return error == EADDRINUSE; }
bool isInterrupted(int error) { return error == EINTR; }
bool isInProgress(int error) { return error == EINPROGRESS; }
bool isTransientAcceptError(int error) { return error == EINTR || error == ECONNABORTED || error == EPROTO; }

namespace {

int fd(const Socket& socket) { return static_cast<int>(socket.get()); }
const sockaddr* raw(const Address& address) { return reinterpret_cast<const sockaddr*>(address.storage.data()); }
int family(const Address& address) { return raw(address)->sa_family; }

void setOption(const Socket& socket, int level, int name, int value) {
    ::setsockopt(fd(socket), level, name, &value, sizeof(value));
}

}  // namespace

Socket openStream(const Address& address, int& error) {
    Socket socket(::socket(family(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    error = socket ? 0 : errno;
    return socket;
}

int listenOn(const Socket& socket, const Address& address, int backlog) {
    setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd(socket), raw(address), static_cast<socklen_t>(address.length)) != 0 ||
        ::listen(fd(socket), backlog) != 0) {
        return errno;
    }
    return 0;
}

bool localAddress(const Socket& socket, Address& out) {
    out = Address{};
    auto length = static_cast<socklen_t>(out.storage.size());
    if (getsockname(fd(socket), reinterpret_cast<sockaddr*>(out.storage.data()), &length) != 0) return false;
    out.length = static_cast<int>(length);
    return true;
}

Socket acceptOne(const Socket& listener, Address& peer, int& error) {
    auto length = static_cast<socklen_t>(peer.storage.size());
    Socket socket(::accept4(fd(listener), reinterpret_cast<sockaddr*>(peer.storage.data()), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
    peer.length = static_cast<int>(length);
    error = socket ? 0 : errno;
    return socket;
}

int connectTo(const Socket& socket, const Address& address) {
    return ::connect(fd(socket), raw(address), static_cast<socklen_t>(address.length)) == 0 ? 0 : errno;
}

int pendingError(const Socket& socket) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error == EALREADY ? EINPROGRESS : error;
}

void tuneConnection(const Socket& socket) {
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, 3);
    setOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, 30000);
}

long sendSome(const Socket& socket, const std::uint8_t* data, std::size_t size, int& error) {
    const ssize_t n = ::send(fd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

long receiveSome(const Socket& socket, std::uint8_t* data, std::size_t size, int& error) {
    const ssize_t n = ::recv(fd(socket), data, size, MSG_DONTWAIT);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

long sendGather(const Socket& socket, const Buffer* buffers, std::size_t count, int& error) {
    constexpr std::size_t MAX_IOV = 64;
    iovec iov[MAX_IOV];
    count = std::min(count, MAX_IOV);
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<std::uint8_t*>(buffers[i].data);
        iov[i].iov_len = buffers[i].size;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

int pollSockets(std::vector<PollEntry>& entries, int timeoutMs, int& error) {
    std::vector<pollfd> fds;
    fds.reserve(entries.size());
    for (const PollEntry& entry : entries) {
        short events = 0;
        if ((entry.wanted & READABLE) != 0) events = static_cast<short>(events | POLLIN);
        if ((entry.wanted & WRITABLE) != 0) events = static_cast<short>(events | POLLOUT);
        fds.push_back(pollfd{static_cast<int>(entry.socket), events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    error = ready < 0 ? errno : 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const short revents = ready > 0 ? fds[i].revents : 0;
        short mapped = 0;
        if ((revents & POLLIN) != 0) mapped = static_cast<short>(mapped | READABLE);
        if ((revents & POLLOUT) != 0) mapped = static_cast<short>(mapped | WRITABLE);
        if ((revents & POLLHUP) != 0) mapped = static_cast<short>(mapped | HUNG_UP);
        if ((revents & (POLLERR | POLLNVAL)) != 0) mapped = static_cast<short>(mapped | FAILED);
        entries[i].ready = mapped;
    }
    return ready;
}

Waker::Waker() : receiver_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!receiver_) error_ = errno;
}

Waker::~Waker() = default;

void Waker::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(static_cast<int>(receiver_.get()), &one, sizeof(one));
}

void Waker::drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(static_cast<int>(receiver_.get()), &count, sizeof(count));
}

}  // namespace VeltroVirtualChannel::channels::net
