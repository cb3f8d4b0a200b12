// SockBridge's sockets on Windows: Winsock 2. Waiting uses select(), which
// also reports a background connect that failed (WSAPoll does not on every
// Windows version); SockBridge never waits on more than a handful of sockets.
// The wake-up is a datagram socket on the loopback address that sends to
// itself.
#include "channels/common/Net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "veltro/os/Text.h"

namespace VeltroVirtualChannel::channels::net {

static_assert(sizeof(sockaddr_storage) <= sizeof(Address::storage));
static_assert(sizeof(SOCKET) == sizeof(NativeSocket) && static_cast<NativeSocket>(INVALID_SOCKET) == NO_SOCKET);

namespace {

SOCKET native(const Socket& socket) { return static_cast<SOCKET>(socket.get()); }
const sockaddr* raw(const Address& address) { return reinterpret_cast<const sockaddr*>(address.storage.data()); }
int family(const Address& address) { return raw(address)->sa_family; }

void setOption(const Socket& socket, int level, int name, int value) {
    ::setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof(value));
}

// A new socket is made non-blocking and kept from child processes.
Socket prepared(SOCKET raw, int& error) {
    Socket socket(static_cast<NativeSocket>(raw));
    if (!socket) {
        error = WSAGetLastError();
        return socket;
    }
    u_long nonBlocking = 1;
    SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    if (ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) {
        error = WSAGetLastError();
        return {};
    }
    error = 0;
    return socket;
}

}  // namespace

bool startUp(int& error) {
    static const int result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    error = result;
    return result == 0;
}

void SocketTraits::close(Native socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

std::string errorText(int error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                        nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(error);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    return veltro::os::narrow(message);
}

bool isWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool isAddressInUse(int error) { return error == WSAEADDRINUSE; }
bool isInterrupted(int error) { return error == WSAEINTR; }
bool isInProgress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY; }
bool isTransientAcceptError(int error) { return error == WSAEINTR || error == WSAECONNRESET; }

Socket openStream(const Address& address, int& error) {
    return prepared(::socket(family(address), SOCK_STREAM, IPPROTO_TCP), error);
}

// SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let another socket bind
// the same port and take connections meant for this one.
int listenOn(const Socket& socket, const Address& address, int backlog) {
    setOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    if (::bind(native(socket), raw(address), address.length) != 0 || ::listen(native(socket), backlog) != 0) {
        return WSAGetLastError();
    }
    return 0;
}

bool localAddress(const Socket& socket, Address& out) {
    out = Address{};
    int length = static_cast<int>(out.storage.size());
    if (getsockname(native(socket), reinterpret_cast<sockaddr*>(out.storage.data()), &length) != 0) return false;
    out.length = length;
    return true;
}

Socket acceptOne(const Socket& listener, Address& peer, int& error) {
    int length = static_cast<int>(peer.storage.size());
    const SOCKET raw = ::accept(native(listener), reinterpret_cast<sockaddr*>(peer.storage.data()), &length);
    peer.length = length;
    if (raw == INVALID_SOCKET) {
        error = WSAGetLastError();
        return {};
    }
    return prepared(raw, error);
}

int connectTo(const Socket& socket, const Address& address) {
    return ::connect(native(socket), raw(address), address.length) == 0 ? 0 : WSAGetLastError();
}

int pendingError(const Socket& socket) {
    int error = 0;
    int length = sizeof(error);
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        error = WSAGetLastError();
    }
    return error;
}

void tuneConnection(const Socket& socket) {
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Idle time and probe interval in one call, on every Windows version; the
    // system sends 10 probes (its fixed count) where Linux is told 3.
    tcp_keepalive keepAlive{1, 10000, 5000};
    DWORD returned = 0;
    WSAIoctl(native(socket), SIO_KEEPALIVE_VALS, &keepAlive, sizeof(keepAlive), nullptr, 0, &returned, nullptr,
             nullptr);
    constexpr int TCP_MAX_RETRANSMISSION_OPTION = 5;  // TCP_MAXRT, missing from mingw's headers
    setOption(socket, IPPROTO_TCP, TCP_MAX_RETRANSMISSION_OPTION, 30);  // seconds of unacknowledged data
}

long sendSome(const Socket& socket, const std::uint8_t* data, std::size_t size, int& error) {
    const int n = ::send(native(socket), reinterpret_cast<const char*>(data),
                         static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    return n == SOCKET_ERROR ? -1 : n;
}

long receiveSome(const Socket& socket, std::uint8_t* data, std::size_t size, int& error) {
    const int n = ::recv(native(socket), reinterpret_cast<char*>(data),
                         static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    return n == SOCKET_ERROR ? -1 : n;
}

long sendGather(const Socket& socket, const Buffer* buffers, std::size_t count, int& error) {
    constexpr std::size_t MAX_BUFFERS = 64;
    WSABUF list[MAX_BUFFERS];
    count = std::min(count, MAX_BUFFERS);
    for (std::size_t i = 0; i < count; ++i) {
        list[i].buf = reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(buffers[i].data));
        list[i].len = static_cast<ULONG>(std::min<std::size_t>(buffers[i].size, 1u << 30));
    }
    DWORD sent = 0;
    if (WSASend(native(socket), list, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
        error = WSAGetLastError();
        return -1;
    }
    error = 0;
    return static_cast<long>(sent);
}

int pollSockets(std::vector<PollEntry>& entries, int timeoutMs, int& error) {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const PollEntry& entry : entries) {
        const auto socket = static_cast<SOCKET>(entry.socket);
        if ((entry.wanted & READABLE) != 0) FD_SET(socket, &readable);
        if ((entry.wanted & WRITABLE) != 0) FD_SET(socket, &writable);
        FD_SET(socket, &failed);
    }
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &timeout);
    error = ready == SOCKET_ERROR ? WSAGetLastError() : 0;
    for (PollEntry& entry : entries) {
        const auto socket = static_cast<SOCKET>(entry.socket);
        short mapped = 0;
        if (ready > 0 && FD_ISSET(socket, &readable)) mapped = static_cast<short>(mapped | READABLE);
        if (ready > 0 && FD_ISSET(socket, &writable)) mapped = static_cast<short>(mapped | WRITABLE);
        if (ready > 0 && FD_ISSET(socket, &failed)) mapped = static_cast<short>(mapped | FAILED);
        entry.ready = mapped;
    }
    return ready == SOCKET_ERROR ? -1 : ready;
}

// A datagram socket bound to a loopback port and connected to itself: wake()
// sends it one byte, which makes it readable.
Waker::Waker() {
    if (!startUp(error_)) return;
    Socket socket = prepared(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), error_);
    if (!socket) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (::bind(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error_ = WSAGetLastError();
        return;
    }
    receiver_ = std::move(socket);
}

Waker::~Waker() = default;

void Waker::wake() {
    const char one = 1;
    ::send(native(receiver_), &one, 1, 0);
}

void Waker::drain() {
    char buffer[64];
    while (::recv(native(receiver_), buffer, sizeof(buffer), 0) > 0) {
    }
}

// SetThreadDescription exists from Windows 10 1607 on: looked up at run time.
}  // namespace VeltroVirtualChannel::channels::net
