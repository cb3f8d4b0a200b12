// The channel libraries' sockets, on each system (posix/Net.cpp: BSD sockets, poll and
// an eventfd; win32/Net.cpp: Winsock, select and a loopback datagram socket
// as the wake-up; Net.cpp: what is the same on both, the addresses and the
// start of a connection). Every socket is non-blocking and not inherited by child
// processes. Functions that fail return an error code of the system (errno,
// or WSAGetLastError()) that errorText() turns into words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "veltro/os/Owned.h"

namespace VeltroVirtualChannel::channels::net {

// A socket as the system knows it: a file descriptor, or a SOCKET.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket NO_SOCKET = -1;

// Makes the system's sockets usable by this process (once; nothing to do on
// POSIX). False with `error` set when they are not.
bool startUp(int& error);

// An owned socket; closed on destruction.
struct SocketTraits {
    using Native = NativeSocket;
    static Native empty() { return NO_SOCKET; }
    static bool valid(Native socket) { return socket != NO_SOCKET; }
    static void close(Native socket) noexcept;  // close(2) or closesocket
};
using Socket = veltro::os::Owned<SocketTraits>;

// What an error code means.
std::string errorText(int error);
bool isWouldBlock(int error);
// Another socket holds the address already.
bool isAddressInUse(int error);
bool isInterrupted(int error);
// A connect that goes on in the background.
bool isInProgress(int error);
// An accept that failed for that one connection only; the next may work.
bool isTransientAcceptError(int error);

// "127.0.0.1:47001" or "[::1]:47001".
std::string endpointText(const std::string& address, std::uint16_t port);

// A numeric IPv4 or IPv6 address with a port.
struct Address {
    std::array<std::uint8_t, 128> storage{};
    int length = 0;
};
bool makeAddress(const std::string& text, std::uint16_t port, Address& out);
bool isNumericAddress(const std::string& text);
bool isLoopback(const std::string& address);
// "127.0.0.1:47001" or "[::1]:47001"; "?" for an address of another family.
std::string addressText(const Address& address);

// A TCP socket of the address's family; empty with `error` set on failure.
Socket openStream(const Address& address, int& error);
// Binds (this port for this socket alone) and listens; 0 or an error code.
int listenOn(const Socket& socket, const Address& address, int backlog);
// The address the socket is bound to; false when the system does not say.
bool localAddress(const Socket& socket, Address& out);
// The port of localAddress(); 0 when unknown.
std::uint16_t boundPort(const Socket& socket);
// Takes one waiting connection; empty with `error` set (isWouldBlock: none).
Socket acceptOne(const Socket& listener, Address& peer, int& error);
// Starts connecting: 0 when connected at once, else the error code
// (isInProgress: wait until the socket is writable, then pendingError).
int connectTo(const Socket& socket, const Address& address);
// The outcome of a background connect: 0 connected, else the error code.
int pendingError(const Socket& socket);
// The whole start of a connection to a numeric `address`: a socket, tuned
// (tuneConnection), connecting. Empty with `error` set when it failed at
// once (`error` 0: not a numeric address); else the socket is connected or
// connecting (`error` 0 or isInProgress).
Socket startConnecting(const std::string& address, std::uint16_t port, int& error);
// startConnecting, then waiting at most `timeoutMs` for the connection (for
// tests and tools; the I/O thread never waits). Empty on failure, with
// `error` set (0: not a numeric address, or no answer in time).
Socket connectWithin(const std::string& address, std::uint16_t port, int timeoutMs, int& error);
// Small messages go out at once (no Nagle delay); a dead peer is noticed
// without traffic (keep-alive probes after 10 s idle, 3 probes 5 s apart) and
// with traffic (unacknowledged data for 30 s).
void tuneConnection(const Socket& socket);

// Bytes written or read, 0 for the peer's end of the stream (receive only),
// or -1 with `error` set (isWouldBlock: try again when ready).
long sendSome(const Socket& socket, const std::uint8_t* data, std::size_t size, int& error);
long receiveSome(const Socket& socket, std::uint8_t* data, std::size_t size, int& error);
struct Buffer {
    const std::uint8_t* data;
    std::size_t size;
};
// Writes from several buffers in one call.
long sendGather(const Socket& socket, const Buffer* buffers, std::size_t count, int& error);

// What writing what is pending came to: all of it (or a pass's share) went,
// the socket would block, or it failed (the error in `error`).
enum class Flush { Done, Blocked, Error };
// Writes bytes [done, end) of `out`, moving `done` on, until all went.
Flush flush(const Socket& socket, const std::vector<std::uint8_t>& out, std::size_t& done, int& error);

// Waiting for sockets.
enum Readiness : short {
    READABLE = 1,  // data, a connection to accept, or the end of the stream
    WRITABLE = 2,  // room to write, or a background connect has finished
    HUNG_UP = 4,   // the connection is gone
    FAILED = 8,    // an error is pending on the socket
};
struct PollEntry {
    NativeSocket socket;
    short wanted;  // READABLE and WRITABLE
    short ready;   // set by pollSockets
};
// Waits until an entry is ready or `timeoutMs` has passed; the number of
// ready entries, or -1 with `error` set.
int pollSockets(std::vector<PollEntry>& entries, int timeoutMs, int& error);

// Wakes a thread that waits in pollSockets from another thread: poll its
// socket() for READABLE; drain() after it woke.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool valid() const { return static_cast<bool>(receiver_); }
    int error() const { return error_; }
    NativeSocket socket() const { return receiver_.get(); }
    void wake();
    void drain();

private:
    Socket receiver_;
    int error_ = 0;
};

}  // namespace VeltroVirtualChannel::channels::net
