/*
 * Carries benchmark messages over different paths behind one send(): streams through two agents, a
 * region within one session, and loopback TCP, plain or sealed. What arrives is handed to the
 * link's Inlet, which either checks and counts it for waitReceived() or sends it on into another
 * link as an echo. expect() or echoInto() must run before the first message of a round, because
 * they reset the count that doubles as the next expected sequence number, the one stamp() writes
 * into a message. tcpPingPong() stands apart and times round trips on a bare socket pair.
 */
#include "Links.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/SockBridge/FrameCodec.h"
#include "veltro/os/NamedObjects.h"

namespace veltro::bench {

namespace sockbridge = VeltroVirtualChannel::sockbridge;
using namespace std::chrono_literals;

namespace {

constexpr auto kStreamUpDeadline = 30s;  // the agents' notifications may each take 2 s
constexpr auto kAskAgainEvery = 2s;
// Start size and growth step of receiveLoop()'s buffer; the loop makes more room when less than a
// quarter of this, 64 KiB, is free.
constexpr std::size_t kTcpReadChunk = 256 * 1024;

}  // namespace

// Marks both ends of the message, so that one put together from two different messages shows. In a
// 64-byte message, seq 300 fills the first four bytes in host byte order and the last byte becomes
// 44 (300 & 0xff). The message must not be empty.
void stamp(std::string& message, uint32_t seq) {
    std::memcpy(message.data(), &seq, std::min<std::size_t>(sizeof seq, message.size()));
    message.back() = static_cast<char>(seq & 0xff);
}

// ---------------------------------------------------------------------- Inlet

void Inlet::expect(uint32_t size) {
    // Clearing onward_ switches the inlet back from echoing to checking. last_ keeps its old value
    // until the next message arrives.
    std::lock_guard lock(mutex_);
    onward_ = nullptr;
    size_ = size;
    count_ = 0;
    damaged_ = false;
}

// The pointer is kept without ownership: the onward link must outlive the deliveries, or be
// replaced by another call first. size_ is left alone because an echo checks nothing.
void Inlet::echoInto(Link* onward) {
    std::lock_guard lock(mutex_);
    onward_ = onward;
    count_ = 0;
    damaged_ = false;
}

void Inlet::deliver(const std::string& message) {
    // The pointer is copied under the lock and used after it is released. send() may block for
    // seconds, and received(), damaged() and the waiters must not be held up meanwhile.
    Link* onward = nullptr;
    {
        std::lock_guard lock(mutex_);
        onward = onward_;
        if (onward == nullptr) {
            // The number of messages so far is the number this one must carry. If 0, 1 and 3
            // arrive, count_ is 2 when 3 comes in, so losses, repeats and swaps all show. damaged_
            // then stays set until the next expect() or echoInto().
            const auto seq = static_cast<uint32_t>(count_);
            uint32_t got = 0;
            std::memcpy(&got, message.data(), std::min<std::size_t>(sizeof got, message.size()));
            const uint32_t mask = message.size() >= 4 ? 0xffffffffu : (1u << (8 * message.size())) - 1u;
            if (message.size() != size_ || (got & mask) != (seq & mask) ||
                static_cast<uint8_t>(message.back()) != (seq & 0xff)) {
                damaged_ = true;
            }
        }
        ++count_;
        last_ = Clock::now();
    }
    // An echo that cannot be sent is recorded as damage, the one trace it leaves here. This path
    // returns without notifying, so a waitReceived() on an echoing inlet notices progress through
    // its 100 ms wake-ups.
    if (onward != nullptr) {
        if (!onward->send(message)) {
            std::lock_guard lock(mutex_);
            damaged_ = true;
        }
        return;
    }
    arrived_.notify_all();
}

uint64_t Inlet::received() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// stall limits the time without progress, not the whole wait: with a stall of 2 s, a run of 30 s
// succeeds as long as messages keep coming in. Returns false on a stall or when stop is set.
bool Inlet::waitReceived(uint64_t count, std::chrono::milliseconds stall, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    uint64_t seen = count_;
    auto end = Clock::now() + stall;
    while (count_ < count) {
        if (stop.load()) return false;
        // Sleeps for 100 ms at most, because setting stop does not notify arrived_.
        arrived_.wait_until(lock, std::min(end, Clock::now() + 100ms));
        if (count_ != seen) {
            seen = count_;
            end = Clock::now() + stall;
        } else if (Clock::now() >= end) {
            return false;
        }
    }
    return true;
}

bool Inlet::damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

// The time is taken in deliver(), so it does not include the delay until a waiting thread wakes
// up.
Clock::time_point Inlet::lastArrival() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// ----------------------------------------------------------------- ClientSide

ClientSide::ClientSide(const std::string& session, const std::string& clientName) : session_(session) {
    // The session applies to this thread while the object is in scope, so the channel is created
    // inside it; two ClientSides in one process can thus belong to different agents.
    os::ScopedThreadSession inSession(session_);
    info_ = std::make_unique<client::InfoChannel>(clientName, [this](const std::vector<std::string>& fields) {
        {
            // What comes in is kept until timeRequest() clears it, so waitFor() also finds a
            // message that arrived before it was called.
            std::lock_guard lock(mutex_);
            received_.push_back(fields);
        }
        changed_.notify_all();
    });
}

bool ClientSide::waitFor(const std::vector<std::string>& fields, std::chrono::milliseconds deadline,
                         const std::vector<std::string>& askAgain) {
    // Looks through all messages kept so far and removes none, so the same message can satisfy
    // several calls. The wait is cut into 2 s slices; after each one without a match the question
    // in askAgain is sent again, in case an earlier notification was missed.
    const auto end = Clock::now() + deadline;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const bool found = changed_.wait_until(lock, std::min(end, Clock::now() + kAskAgainEvery), [&] {
                return std::find(received_.begin(), received_.end(), fields) != received_.end();
            });
            if (found) return true;
        }
        if (Clock::now() >= end) return false;
        // Sent after the lock has been released, since the channel's callback needs the same mutex
        // to store an answer.
        if (!askAgain.empty()) info_->send(askAgain);
    }
}

double ClientSide::timeRequest(const std::vector<std::string>& request, const std::vector<std::string>& answer,
                               std::chrono::milliseconds deadline) {
    {
        // Without this an equal answer from an earlier round would end the measurement at once. It
        // also drops unrelated messages, which a later waitFor() can then no longer find.
        std::lock_guard lock(mutex_);
        received_.clear();
    }
    const auto start = Clock::now();
    if (!info_->send(request)) return -1;
    // An answer that came between the send and this lock is not lost: wait_until() tests the
    // condition before it sleeps. The deadline counts from start, so the time spent sending is
    // part of it.
    std::unique_lock lock(mutex_);
    const bool found = changed_.wait_until(lock, start + deadline, [&] {
        return std::find(received_.begin(), received_.end(), answer) != received_.end();
    });
    if (!found) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------- through the agents

namespace {

// A region's writer and reader, each attached in its own session. The reader
// is attached first: a message finds its way only into a region with a reader.
class RegionLink : public Link {
public:
    bool attachReader(const std::string& session, const std::string& name, uint32_t size) {
        os::ScopedThreadSession inSession(session);
        // The callback holds this, so the link must stay at one address for as long as the reader
        // exists; the open functions below keep it in a unique_ptr.
        reader_ = std::make_unique<client::StreamReader>(name, size,
                                                         [this](const std::string& m) { inlet().deliver(m); });
        return reader_->valid();
    }
    bool attachWriter(const std::string& session, const std::string& name, uint32_t size) {
        os::ScopedThreadSession inSession(session);
        writer_ = std::make_unique<client::StreamWriter>(name, size);
        return writer_->valid();
    }
    // As the SDK guide brings a stream up; the notifications' wait is openReader's and openWriter's.
    bool openReader(ClientSide& side, const std::string& name, uint32_t size, std::string& error) {
        os::ScopedThreadSession inSession(side.session());
        const client::Status up = client::openReader(
            side.info(), name, size, [this](const std::string& m) { inlet().deliver(m); }, kStreamUpDeadline, reader_);
        if (!up) error = "openReader " + name + ": " + up.message();
        return up.ok();
    }
    bool openWriter(ClientSide& side, const std::string& name, uint32_t size, std::string& error) {
        os::ScopedThreadSession inSession(side.session());
        const client::Status up = client::openWriter(side.info(), name, size, kStreamUpDeadline, writer_);
        if (!up) error = "openWriter " + name + ": " + up.message();
        return up.ok();
    }
    // VELTRO_E_NO_ROOM is the one result that is tried again, without a pause in this loop, for up
    // to 10 s. Any other error ends the send at once, as does a lack of room that outlasts the 10
    // s.
    bool send(const std::string& message) override {
        client::Status written = writer_->write(message);
        // The far side had no room: nothing was carried, so write it again.
        for (const auto start = Clock::now(); written.code() == VELTRO_E_NO_ROOM && Clock::now() - start < kNoRoomFor;) {
            written = writer_->write(message);
        }
        return written.ok();
    }

private:
    static constexpr auto kNoRoomFor = 10s;
    // Members are destroyed in reverse order: the writer goes first, then the reader, and both
    // before the Link base that the reader's callback uses.
    std::unique_ptr<client::StreamReader> reader_;
    std::unique_ptr<client::StreamWriter> writer_;
};

}  // namespace

std::unique_ptr<Link> openAgentStream(ClientSide& writer, ClientSide& reader, const std::string& name, uint32_t size,
                                      std::string& error) {
    auto link = std::make_unique<RegionLink>();
    // The reader comes first, and || skips the writer if that fails. The failing step has filled
    // in error, and dropping the link lets go of whatever was opened.
    if (!link->openReader(reader, name, size, error) || !link->openWriter(writer, name, size, error)) return nullptr;
    return link;
}

std::unique_ptr<Link> openDirectStream(ClientSide& writer, ClientSide& reader, const std::string& name, uint32_t size,
                                       std::string& error) {
    auto link = std::make_unique<RegionLink>();
    // Does step by step what openAgentStream() leaves to the client library: attach the reader,
    // ask both agents, wait until both report the stream up, attach the writer.
    if (!link->attachReader(reader.session(), name, size)) {
        error = "cannot attach a reader to stream " + name;
        return nullptr;
    }
    // The reading side creates the stream and the writing side opens it under the same name and
    // size.
    if (!reader.info().createStream(name, size) || !writer.info().openStream(name, size)) {
        error = "the agents did not take the requests for stream " + name;
        return nullptr;
    }
    // For a stream "s1" the writing side waits for "s1 WRITE" and the reading side for "s1 READ".
    // The order of the two waits does not matter, because each side keeps what it has received.
    // Each wait has its own 30 s.
    if (!writer.waitFor({"StreamUp", name + " WRITE"}, kStreamUpDeadline, {"RequestNotifyStream", name}) ||
        !reader.waitFor({"StreamUp", name + " READ"}, kStreamUpDeadline, {"RequestNotifyStream", name})) {
        error = "stream " + name + " did not come up within 30 s";
        return nullptr;
    }
    // Attached last, so that the first message is written into a stream both agents have reported
    // as up.
    if (!link->attachWriter(writer.session(), name, size)) {
        error = "cannot attach a writer to stream " + name;
        return nullptr;
    }
    return link;
}

std::unique_ptr<Link> openRegion(const std::string& session, const std::string& name, uint32_t size,
                                 std::string& error) {
    auto link = std::make_unique<RegionLink>();
    // Both ends are in the same session and no request goes to an agent, so this shows what the
    // region itself costs.
    if (!link->attachReader(session, name, size) || !link->attachWriter(session, name, size)) {
        error = "cannot attach to region " + name;
        return nullptr;
    }
    return link;
}

// -------------------------------------------------------------------- raw TCP

namespace {

// Connected loopback sockets, TCP_NODELAY on both, closed on destruction.
struct SocketPair {
    // -1 means not open; the destructor closes just what open() got as far as creating.
    int a = -1;
    int b = -1;
    ~SocketPair() {
        for (int fd : {a, b}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Binds to port 0, so the system picks a free port, and getsockname() writes it back into
    // address for the connect below.
    bool open(std::string& error) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (ok) {
            a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // One thread can do both ends: the connection completes in the listener's queue,
            // before accept4() takes it out.
            ok = a >= 0 && ::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        if (ok) {
            b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ok = b >= 0;
        }
        // errno is read before the listener is closed, because close() may change it.
        if (!ok) error = std::string("loopback TCP: ") + std::strerror(errno);
        if (listener >= 0) ::close(listener);
        // Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged,
        // and the benchmark would measure that wait.
        const int on = 1;
        if (ok) {
            ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return ok;
    }
};

// One write of all of `bytes` (a loop only for what the socket did not take).
bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection closed at the other end into an error return instead of
        // a SIGPIPE.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One blocking read of all of `size` bytes.
bool readAll(int fd, char* bytes, std::size_t size) {
    while (size > 0) {
        // MSG_WAITALL can still return early, for example after a signal, hence the loop. A return
        // of 0 means that the other end has closed; that is a failure even if part of the bytes
        // had arrived.
        const ssize_t n = ::recv(fd, bytes, size, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

class TcpLink : public Link {
public:
    ~TcpLink() override {
        // Shutting the receiving socket down makes the recv() in receiveLoop() return, without
        // which join() would wait forever. The thread uses the sockets, the opener and the inlet,
        // so it must end before they are destroyed.
        if (sockets_.b >= 0) ::shutdown(sockets_.b, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    bool open(std::string& error) {
        if (!sockets_.open(error)) return false;
        thread_ = std::thread([this] { receiveLoop(); });
        return true;
    }

    // Seals every frame as SockBridge does (AES-256-GCM under a fixed key, the
    // frame counter as nonce, the length as additional data).
    void seal() {
        // Must run before open(): the receiving thread started there reads opener_ without a lock.
        // Sealer and opener are made together from one key, so both begin at the same frame.
        sockbridge::AeadKey key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
        sealer_ = std::make_unique<sockbridge::FrameSealer>(key);
        opener_ = std::make_unique<sockbridge::FrameOpener>(key);
    }

    // One thread at a time may send: nothing here is locked, the sealed path reuses frame_, and
    // frames from two senders could mix in the stream.
    bool send(const std::string& message) override {
        if (sealer_) return sendSealed(message);
        return sendRaw(message);
    }

private:
    // The frame built in a buffer kept from message to message (as a program
    // sealing its own frames would keep it), sealed in place and written in
    // one system call.
    bool sendSealed(const std::string& message) {
        const std::size_t size = sockbridge::FRAME_HEADER_SIZE + message.size() + sockbridge::SEAL_TAG_SIZE;
        frame_.resize(size);
        // The length covers the message and the tag but not the header itself, which is how
        // receiveLoop() counts it.
        sockbridge::encodeFrameLength(static_cast<std::uint32_t>(size - sockbridge::FRAME_HEADER_SIZE), frame_.data());
        std::memcpy(frame_.data() + sockbridge::FRAME_HEADER_SIZE, message.data(), message.size());
        if (!sealer_->seal(frame_.data(), size)) return false;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(sockets_.a, frame_.data() + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // A failure here can leave part of a frame in the stream, after which the receiver can
            // no longer find the frame boundaries; do not go on using the link after false.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The length and the message in one system call.
    bool sendRaw(const std::string& message) {
        auto length = static_cast<uint32_t>(message.size());
        // Least significant byte first, as receiveLoop() puts it together again: 300 becomes 2c 01
        // 00 00.
        const uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
        // iovec has no const pointers, hence the casts; sendmsg() does not write to the buffers.
        iovec parts[2] = {{const_cast<uint8_t*>(header), sizeof header},
                          {const_cast<char*>(message.data()), message.size()}};
        int first = 0;
        std::size_t left = sizeof header + message.size();
        while (left > 0) {
            msghdr msg{};
            msg.msg_iov = parts + first;
            msg.msg_iovlen = static_cast<std::size_t>(2 - first);
            const ssize_t n = ::sendmsg(sockets_.a, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            left -= static_cast<std::size_t>(n);
            auto done = static_cast<std::size_t>(n);
            // Skips the parts that were sent whole and shortens the one that was cut. With a
            // 100-byte message and n = 10, the 4 header bytes are done, first becomes 1, and the
            // message part moves on by 6 to the 94 bytes still left.
            while (first < 2 && done >= parts[first].iov_len) {
                done -= parts[first].iov_len;
                ++first;
            }
            if (first < 2) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
                parts[first].iov_len -= done;
            }
        }
        return true;
    }

    // Reads as much as has arrived and hands on every whole frame, opened
    // in place when sealed.
    void receiveLoop() {
        std::vector<char> buffer(kTcpReadChunk);
        std::size_t filled = 0;
        for (;;) {
            // Also makes sure that recv() is not called with a length of 0, whose result of 0
            // would look like a closed connection.
            if (buffer.size() - filled < kTcpReadChunk / 4) buffer.resize(buffer.size() + kTcpReadChunk);
            const ssize_t n = ::recv(sockets_.b, buffer.data() + filled, buffer.size() - filled, 0);
            if (n < 0 && errno == EINTR) continue;
            // Ends the thread on close, shutdown or error. The inlet is not told; a waiter finds
            // out by its stall time.
            if (n <= 0) return;
            filled += static_cast<std::size_t>(n);
            std::size_t at = 0;
            while (filled - at >= 4) {
                const auto* p = reinterpret_cast<const uint8_t*>(buffer.data() + at);
                // The top byte is widened before the shift, because as an int a value of 128 or
                // more would run into the sign bit.
                const std::size_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
                if (filled - at - 4 < length) {
                    // Makes room for a large frame in one step: a length of 1 MiB gives a buffer
                    // of 4 + 1048576 + 262144 bytes. p points into the old buffer after this, so
                    // the loop is left at once.
                    if (buffer.size() < 4 + length) buffer.resize(4 + length + kTcpReadChunk);
                    break;
                }
                char* body = buffer.data() + at + 4;
                std::size_t messageSize = length;
                if (opener_) {
                    // A frame that does not open ends the link: the sender sees its messages go missing.
                    if (!opener_->open(reinterpret_cast<std::uint8_t*>(body), length)) return;
                    messageSize = length - sockbridge::SEAL_TAG_SIZE;
                }
                // Runs on the receiving thread. While an inlet blocks in an onward send, nothing
                // is read here, and TCP in turn holds back the sender.
                inlet().deliver(std::string(body, messageSize));
                at += 4 + length;
            }
            if (at > 0) {
                // Moves the incomplete rest to the front: with 250 bytes filled and two frames of
                // 100 handed on, 50 bytes remain. The ranges may overlap, so memcpy would not do.
                std::memmove(buffer.data(), buffer.data() + at, filled - at);
                filled -= at;
            }
        }
    }

    // As SockBridge sets its connections (TCP_NODELAY).
    SocketPair sockets_;
    // seal() sets sealer_ and opener_ together; when they are null the link sends and receives
    // plain frames. The sealer belongs to the sending thread, the opener to the receiving one.
    std::unique_ptr<sockbridge::FrameSealer> sealer_;
    std::vector<std::uint8_t> frame_;  // the sealed frame being sent
    std::unique_ptr<sockbridge::FrameOpener> opener_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Link> openTcp(bool sealed, std::string& error) {
    auto link = std::make_unique<TcpLink>();
    if (sealed) link->seal();
    if (!link->open(error)) return nullptr;
    return link;
}


std::vector<double> tcpPingPong(uint32_t size, double seconds, uint32_t minCount, uint32_t maxCount,
                                std::string& error) {
    // Returns one time per round trip, in microseconds, or an empty vector with error set.
    SocketPair sockets;
    if (!sockets.open(error)) return {};
    const std::size_t frame = 4 + static_cast<std::size_t>(size);
    // The thread holds sockets and frame by reference, so it must be joined before this function
    // returns.
    std::thread echo([&] {
        std::vector<char> buffer(frame);
        while (readAll(sockets.b, buffer.data(), frame) && writeAll(sockets.b, buffer.data(), frame)) {
        }
    });
    std::vector<char> out(frame, 'p');
    std::vector<char> in(frame);
    // The same 4-byte length that TcpLink puts in front of a message, so the frame has the size of
    // a plain one there; the echo does not read it.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(size >> (8 * i));
    std::vector<double> times;
    const auto budget = std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    // minCount round trips are made even beyond the time budget, and maxCount is the limit in any
    // case. With 100, 10000 and 1 s, trips of 50 µs stop at 10000 after 0.5 s, while trips of 20
    // ms go on to 100 and take 2 s.
    for (uint32_t i = 0; i < maxCount && (i < minCount || Clock::now() - start < budget); ++i) {
        const auto before = Clock::now();
        if (!writeAll(sockets.a, out.data(), frame) || !readAll(sockets.a, in.data(), frame) || in != out) {
            error = "raw TCP ping-pong: round trip " + std::to_string(i) + " did not come back whole";
            // Drops the times gathered so far, so a caller gets a complete series or none.
            times.clear();
            break;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    ::shutdown(sockets.a, SHUT_RDWR);
    // The shutdown above makes the echo's readAll() fail, which ends its loop. The descriptors are
    // closed after this, when sockets goes out of scope, so the thread does not touch a closed
    // one.
    echo.join();
    return times;
}

}  // namespace veltro::bench
