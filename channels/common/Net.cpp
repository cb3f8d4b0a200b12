// What the channel libraries' sockets do the same on every system: numeric
// addresses, the port a socket is bound to and the start of a connection.
// The rest of Net.h is per system (posix/Net.cpp, win32/Net.cpp).
#include "Net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace VeltroVirtualChannel::channels::net {

std::string endpointText(const std::string& address, std::uint16_t port) {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

namespace {

int family(const Address& address) { return reinterpret_cast<const sockaddr*>(address.storage.data())->sa_family; }

}  // namespace

bool makeAddress(const std::string& text, std::uint16_t port, Address& out) {
    out = Address{};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(out.storage.data(), &v4, sizeof(v4));
        out.length = sizeof(v4);
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(out.storage.data(), &v6, sizeof(v6));
        out.length = sizeof(v6);
        return true;
    }
    return false;
}

bool isNumericAddress(const std::string& text) {
    Address ignored;
    return makeAddress(text, 0, ignored);
}

bool isLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "::1";
}

std::string addressText(const Address& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (family(address) == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address.storage.data(), sizeof(v4));
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        return endpointText(text, ntohs(v4.sin_port));
    }
    if (family(address) == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address.storage.data(), sizeof(v6));
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        return endpointText(text, ntohs(v6.sin6_port));
    }
    return "?";
}

std::uint16_t boundPort(const Socket& socket) {
    Address bound;
    if (!localAddress(socket, bound)) return 0;
    if (family(bound) == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, bound.storage.data(), sizeof(v4));
        return ntohs(v4.sin_port);
    }
    if (family(bound) == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, bound.storage.data(), sizeof(v6));
        return ntohs(v6.sin6_port);
    }
    return 0;
}

Socket startConnecting(const std::string& address, std::uint16_t port, int& error) {
    Address target;
    if (!makeAddress(address, port, target)) {
        error = 0;
        return {};
    }
    Socket socket = openStream(target, error);
    if (!socket) return socket;
    tuneConnection(socket);
    error = connectTo(socket, target);
    if (error != 0 && !isInProgress(error)) return {};
    return socket;
}

Socket connectWithin(const std::string& address, std::uint16_t port, int timeoutMs, int& error) {
    Socket socket = startConnecting(address, port, error);
    if (!socket || error == 0) return socket;
    std::vector<PollEntry> entry{{socket.get(), WRITABLE, 0}};
    const int ready = pollSockets(entry, timeoutMs, error);
    if (ready < 0) return {};
    error = ready == 0 ? 0 : pendingError(socket);
    if (ready == 0 || error != 0) return {};
    return socket;
}

Flush flush(const Socket& socket, const std::vector<std::uint8_t>& out, std::size_t& done, int& error) {
    while (done < out.size()) {
        const long n = sendSome(socket, out.data() + done, out.size() - done, error);
        if (n < 0) {
            if (isInterrupted(error)) continue;
            return isWouldBlock(error) ? Flush::Blocked : Flush::Error;
        }
        done += static_cast<std::size_t>(n);
    }
    return Flush::Done;
}

}  // namespace VeltroVirtualChannel::channels::net
