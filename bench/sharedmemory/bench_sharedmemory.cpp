// Two-process benchmark of the plain shared-memory exchange, against two
// baselines that move the same messages between the same two processes: a
// Unix stream socket pair and a Boost.Interprocess message_queue.
//
// The process forks once; parent and child stay for the whole run. For each
// payload size and transport the parent sends a stream of messages that the
// child takes and checks (throughput), then sends messages one at a time that
// the child echoes back (round-trip latency). Every figure is printed with its
// ratio to each baseline, so that a busy machine shifts all of them alike.
//
// Usage: bench_sharedmemory [--scale F] [--repeat N] [--spin-us N] [--sizes 64,1024,...]
//   --scale F    multiplies the message counts (default 1)
//   --repeat N   measures every figure N times, transports taking turns, and
//                prints the median (default 3)
//   --spin-us N  the exchange's spin before sleeping, in microseconds, in both
//                processes (default: the built-in value)
//   --no-spin-row  leaves out the extra run of the exchange without spin
//
// The exchange also runs as it does with a reader that takes one message per
// exchange ("shm (unbatched)"), beside its run with batches, in the same turns.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/SharedMemory/src/SharedMemoryBase.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "veltro/os/Child.h"
#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"

namespace {

namespace bip = boost::interprocess;
using Clock = std::chrono::steady_clock;

// Payloads may be larger than this area: the default 1 MiB size is sixteen times as big.
// sameBufferDepth divides by it, so a change here also changes the depth of the comparison queue.
constexpr uint32_t kRegionDataSize = 64 * 1024;  // the exchange's data area
constexpr uint32_t kQueueDepth = 16;             // messages the message_queue holds
constexpr int64_t kDefaultSpinNs = -1;           // keep the built-in spin
// Only the verdict at the end of main uses this limit, and the text printed there spells out 200
// ms, so the two have to change together.
constexpr double kStallMs = 200.0;
constexpr std::chrono::seconds kChildEndWait{10};  // the child's end after Quit

// The values cross the control socket inside Command. Quit has no channel: makeChannel returns
// null for it, and childLoop ends before it gets that far.
enum Transport : int32_t { Quit = 0, Shm = 1, SocketPair = 2, MessageQueue = 3, SameBufferQueue = 4 };

// Spin and batches change the name only for Shm, and batches are looked at first: an unbatched run
// with a spin of 0 is still "shm (unbatched)". With --spin-us 0 the main row itself reads "shm (no
// spin)".
const char* transportName(int32_t t, int64_t spinNs, bool batches = true) {
    switch (t) {
    case Shm: return !batches ? "shm (unbatched)" : spinNs == 0 ? "shm (no spin)" : "shm";
    case SocketPair: return "socketpair";
    case MessageQueue: return "message_queue";
    case SameBufferQueue: return "mq, 64 KiB buf";
    default: return "?";
    }
}

// The message_queue with the exchange's buffer: as many messages as fit its
// data area, at least one.
uint32_t sameBufferDepth(uint32_t payload) { return std::max(1u, kRegionDataSize / payload); }

// Written to the control socket as raw bytes and read back by the forked copy of the same program,
// so layout and byte order agree. Keep it trivially copyable: a pointer or a std::string in it
// would mean nothing in the other process.
struct Command {
    int32_t transport;
    uint32_t payload;
    uint32_t count;
    uint32_t latencyCount;
    int64_t spinNs;
    int32_t batches;  // whether the exchange writes and takes batches
    char prefix[48];
};

// ok starts false, so each early return of runParent reports a failed run without setting
// anything.
struct Result {
    bool ok = false;
    double seconds = 0;
    double messagesPerSecond = 0;
    double megabytesPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxSendMs = 0;  // longest single send in the stream
    double maxRoundTripMs = 0;
};

// A stream socket may hand over fewer bytes than asked for, hence the loop. A result of 0 means
// the other end is closed and counts as failure; the buffer may then be partly filled.
bool readAll(int fd, void* buffer, std::size_t length) {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t n = ::read(fd, p, length);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Repeats until everything is handed to the kernel, since a single write may take only a part of
// it.
bool writeAll(int fd, const void* buffer, std::size_t length) {
    const auto* p = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Message `seq` of `size` bytes: its number in the first bytes, its low byte
// at the end.
void stamp(std::string& message, uint32_t seq) {
    std::memcpy(message.data(), &seq, std::min<std::size_t>(4, message.size()));
    message.back() = static_cast<char>(seq & 0xFF);
}

// The counterpart of stamp. In a 64-byte message number 300 (0x12C) stands in the first four bytes
// and 0x2C in the last one, so a skipped, repeated or reordered message shows in the number and a
// cut one in the size.
bool check(const char* data, std::size_t size, uint32_t expectedSize, uint32_t seq) {
    if (size != expectedSize) return false;
    uint32_t got = 0;
    std::memcpy(&got, data, std::min<std::size_t>(4, size));
    // Messages under four bytes hold only the low bytes of the number, so only those are compared:
    // at size 1 the mask is 0xFF and number 300 is checked as 44. Sizes from 4 up take the
    // constant, because a shift by 32 would be undefined.
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
    return (got & mask) == (seq & mask) && static_cast<uint8_t>(data[size - 1]) == (seq & 0xFF);
}

// One side's end of a transport: send and receive whole messages.
class Channel {
public:
    virtual ~Channel() = default;
    virtual bool send(const std::string& message) = 0;
    // Receives one message into `out`; false on failure or after 10 s.
    virtual bool receive(std::string& out) = 0;
};

// Two one-way regions make one channel, each side creating the region it writes. The child
// attaches before the parent does, so its Open runs when the parent has not yet created
// "<prefix>_req" and must cope with that.
class ShmChannel : public Channel {
public:
    // The parent writes into "<prefix>_req" and reads "<prefix>_resp"; the
    // child the other way round.
    bool attach(const std::string& prefix, bool parent) {
        out_ = createSharedMemory(PLAIN);
        in_ = createSharedMemory(PLAIN);
        return out_->Create(prefix + (parent ? "_req" : "_resp"), kRegionDataSize) &&
               in_->Open(prefix + (parent ? "_resp" : "_req"), kRegionDataSize);
    }
    bool send(const std::string& message) override {
        uint32_t length = static_cast<uint32_t>(message.size());
        return out_->WriteData(message.data(), length);
    }
    bool receive(std::string& out) override {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            uint32_t length = 0;
            // An empty string counts as "nothing yet" and leads to another try, so this channel
            // cannot deliver an empty message. The deadline is looked at only between tries, so
            // the last one may end a little after it.
            out = in_->ReadData(length, 200);
            if (!out.empty()) return true;
        }
        return false;
    }

private:
    std::shared_ptr<SharedMemoryI> out_;
    std::shared_ptr<SharedMemoryI> in_;
};

// A byte stream has no message borders, so each message goes with its length in front. The
// descriptor is borrowed: it serves all socket runs of the process, and the channel must not close
// it.
class SocketChannel : public Channel {
public:
    explicit SocketChannel(int fd) : fd_(fd) {}
    bool send(const std::string& message) override {
        uint32_t length = static_cast<uint32_t>(message.size());
        // Length and payload go out in one gathered call, which spares a second system call or a
        // copy. The const_cast is only there because iovec has no const form; writev just reads
        // the bytes.
        iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(message.data()), message.size()}};
        std::size_t left = sizeof length + message.size();
        int index = 0;
        while (left > 0) {
            ssize_t n = ::writev(fd_, parts + index, 2 - index);
            if (n <= 0) return false;
            left -= static_cast<std::size_t>(n);
            auto done = static_cast<std::size_t>(n);
            // Steps over what a partial write has finished. With a 64-byte payload 68 bytes are
            // due; if writev takes 10, the 4 of the length are done, index becomes 1, and the
            // payload part moves on by 6 with 58 left.
            while (index < 2 && done >= parts[index].iov_len) {
                done -= parts[index].iov_len;
                ++index;
            }
            if (index < 2) {
                parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
                parts[index].iov_len -= done;
            }
        }
        return true;
    }
    bool receive(std::string& out) override {
        uint32_t length = 0;
        if (!readAll(fd_, &length, sizeof length)) return false;
        // The string gets its full size first because readAll writes straight into its storage.
        out.resize(length);
        return readAll(fd_, out.data(), length);
    }

private:
    int fd_;
};

// Each side owns the queue it sends on and removes that name at the end; the queue it receives
// from belongs to the other side and is only opened.
class QueueChannel : public Channel {
public:
    // Makes this side's sending queue; the receiving one, made by the other
    // side, is opened at the first receive.
    bool attach(const std::string& prefix, bool parent, uint32_t payload, uint32_t depth) {
        try {
            std::string outName = prefix + (parent ? "_mq_req" : "_mq_resp");
            inName_ = prefix + (parent ? "_mq_resp" : "_mq_req");
            // create_only throws if the name exists, so a leftover of that name has to go first.
            // Removing a name that does not exist does no harm.
            bip::message_queue::remove(outName.c_str());
            out_ = std::make_unique<bip::message_queue>(bip::create_only, outName.c_str(), depth, payload);
            // Set only once the queue exists: if the constructor throws, the name stays empty and
            // the destructor removes nothing.
            outName_ = outName;
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "message_queue: %s\n", e.what());
            return false;
        }
    }
    // The child attaches before the parent has made its queue, so opening in attach would fail
    // there. Here open_only is tried again every millisecond until the queue exists, for at most
    // about 10 s.
    bool openIn() {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!in_) {
            try {
                in_ = std::make_unique<bip::message_queue>(bip::open_only, inName_.c_str());
            } catch (const bip::interprocess_exception&) {
                if (Clock::now() > end) return false;
                usleep(1000);
            }
        }
        return true;
    }
    ~QueueChannel() override {
        if (!outName_.empty()) bip::message_queue::remove(outName_.c_str());
    }
    bool send(const std::string& message) override {
        // Blocks while the queue is full, which is what slows the stream's writer. Equal
        // priorities keep the messages in the order sent, as check needs. No message may exceed
        // the payload size the queue was made with; the one-byte answer of the child fits as well.
        out_->send(message.data(), message.size(), 0);
        return true;
    }
    bool receive(std::string& out) override {
        if (!in_ && !openIn()) return false;
        // Boost refuses a buffer smaller than the queue's largest message, even if the waiting one
        // is short. So the string is grown to that maximum and cut to the received size
        // afterwards.
        out.resize(in_->get_max_msg_size());
        bip::message_queue::size_type received = 0;
        unsigned int priority = 0;
        // timed_receive wants an absolute time in UTC, not a duration, so it is computed anew for
        // each message.
        auto deadline = boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(10);
        if (!in_->timed_receive(out.data(), out.size(), received, priority, deadline)) return false;
        out.resize(received);
        return true;
    }

private:
    std::unique_ptr<bip::message_queue> out_;
    std::unique_ptr<bip::message_queue> in_;
    std::string outName_;
    std::string inName_;
};

// Both processes call this with the same Command, so that names and sizes match; only `parent`
// differs and swaps the directions. Null means the run cannot take place.
std::unique_ptr<Channel> makeChannel(const Command& c, bool parent, int dataFd) {
    switch (c.transport) {
    case Shm: {
        auto channel = std::make_unique<ShmChannel>();
        if (!channel->attach(c.prefix, parent)) return nullptr;
        return channel;
    }
    case SocketPair: return std::make_unique<SocketChannel>(dataFd);
    case MessageQueue:
    case SameBufferQueue: {
        auto channel = std::make_unique<QueueChannel>();
        // For 64 B the second queue holds 65536 / 64 = 1024 messages; for 1 MiB the division gives
        // 0 and is raised to 1. The first one holds 16 at each size.
        uint32_t depth = c.transport == MessageQueue ? kQueueDepth : sameBufferDepth(c.payload);
        if (!channel->attach(c.prefix, parent, c.payload, depth)) return nullptr;
        return channel;
    }
    default: return nullptr;
    }
}

// The child: takes the stream, answers it with one message, then echoes.
int childLoop(int control, int dataFd) {
    Command c{};
    // Besides Quit, a failed read ends the loop, so the child also finishes when the parent is
    // gone and its end of the socket is closed.
    while (readAll(control, &c, sizeof c) && c.transport != Quit) {
        if (c.spinNs >= 0) SharedMemoryBase::SetSpinBeforeSleep(std::chrono::nanoseconds(c.spinNs));
        // After the fork each process has memory of its own, so runParent makes the same setting
        // on its side.
        SharedMemoryBase::SetBatching(c.batches != 0);
        auto channel = makeChannel(c, false, dataFd);
        // The parent waits for this byte before it makes its own channel. After 'x' it gives up
        // the run, and the child goes back to wait for the next command.
        char status = channel ? 'r' : 'x';
        writeAll(control, &status, 1);
        if (!channel) continue;
        bool ok = true;
        std::string message;
        for (uint32_t i = 0; i < c.count && ok; ++i) {
            ok = channel->receive(message) && check(message.data(), message.size(), c.payload, i);
            if (!ok) std::fprintf(stderr, "child: stream message %u lost or damaged\n", i);
        }
        // This answer closes the timed stream: it leaves only after the last message was taken and
        // checked, so the parent's clock covers delivery and not just sending.
        std::string done(1, ok ? 'k' : 'x');
        // The send stands before `&& ok` so that it happens after a failed stream too; otherwise
        // the parent would sit waiting for an answer. An 'x' makes the parent skip the round
        // trips, as the child does here.
        ok = channel->send(done) && ok;
        for (uint32_t i = 0; i < c.latencyCount && ok; ++i) {
            ok = channel->receive(message) && check(message.data(), message.size(), c.payload, i) &&
                 channel->send(message);
            if (!ok) std::fprintf(stderr, "child: echo %u failed\n", i);
        }
        status = ok ? 'f' : 'x';
        // The parent detaches first, then the child.
        char detached = 0;
        // The read that follows holds the child until the parent has dropped its channel. The
        // child's own channel lives until the end of this loop body, and so outlasts the parent's.
        writeAll(control, &status, 1);
        readAll(control, &detached, 1);
    }
    return 0;
}

// Takes a copy because it sorts. The rank is rounded to the nearest: for 300 values and p = 0.99,
// 0.99 * 299 + 0.5 = 296.51 gives index 296. Of three runs the median is index 1, the middle one;
// of two it is the larger.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The parent's half of the exchange with childLoop: send the command, wait for 'r', attach,
// stream, take the answer, do the round trips, read the final status, detach, confirm. Each step
// has its partner in the child, so both must be changed together.
Result runParent(int control, int dataFd, const Command& c) {
    Result r;
    if (c.spinNs >= 0) SharedMemoryBase::SetSpinBeforeSleep(std::chrono::nanoseconds(c.spinNs));
    SharedMemoryBase::SetBatching(c.batches != 0);
    writeAll(control, &c, sizeof c);
    char status = 0;
    if (!readAll(control, &status, 1) || status != 'r') return r;
    auto channel = makeChannel(c, true, dataFd);
    if (!channel) return r;
    std::string message(c.payload, 'p');
    for (uint32_t i = 0; i < c.payload; ++i) message[i] = static_cast<char>('a' + i % 26);

    bool ok = true;
    // The clock starts after both channels are set up, so creating regions and queues is not part
    // of the throughput.
    auto start = Clock::now();
    for (uint32_t i = 0; i < c.count && ok; ++i) {
        stamp(message, i);
        auto before = Clock::now();
        ok = channel->send(message);
        // Includes the time a send is blocked because the transport is full, so this shows how
        // long a writer can be held up.
        r.maxSendMs = std::max(r.maxSendMs, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    std::string answer;
    ok = ok && channel->receive(answer) && answer == "k";
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> roundTrips;
    roundTrips.reserve(c.latencyCount);
    for (uint32_t i = 0; i < c.latencyCount && ok; ++i) {
        stamp(message, i);
        auto before = Clock::now();
        ok = channel->send(message) && channel->receive(answer);
        // Taken before the echo is checked, to keep the comparison out of the latency.
        double us = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
        ok = ok && check(answer.data(), answer.size(), c.payload, i);
        roundTrips.push_back(us);
    }
    // The read comes first so that the status byte is taken off the control socket even when the
    // run has already failed. Left there, it would be read as the answer to the next command.
    ok = readAll(control, &status, 1) && status == 'f' && ok;
    // Must precede the byte to the child, which takes that byte as the sign that this side has
    // detached.
    channel.reset();
    char detached = 1;
    writeAll(control, &detached, 1);

    r.ok = ok;
    r.messagesPerSecond = c.count / r.seconds;
    r.megabytesPerSecond = r.messagesPerSecond * c.payload / 1e6;
    r.medianUs = percentile(roundTrips, 0.5);
    r.p99Us = percentile(roundTrips, 0.99);
    r.maxRoundTripMs = roundTrips.empty() ? 0 : *std::max_element(roundTrips.begin(), roundTrips.end()) / 1000.0;
    return r;
}

// The median of each figure over the runs; the worst of the longest waits.
Result combine(const std::vector<Result>& runs) {
    Result r;
    r.ok = true;
    // Each figure gets its own median, so one printed row may mix runs: its throughput from the
    // first, say, and its p99 from the third. The p99 shown is the median of the runs' p99 values,
    // not a percentile over all round trips together.
    auto median = [&](double Result::*field) {
        std::vector<double> values;
        for (const auto& run : runs) values.push_back(run.*field);
        return percentile(values, 0.5);
    };
    r.seconds = median(&Result::seconds);
    r.messagesPerSecond = median(&Result::messagesPerSecond);
    r.megabytesPerSecond = median(&Result::megabytesPerSecond);
    r.medianUs = median(&Result::medianUs);
    r.p99Us = median(&Result::p99Us);
    for (const auto& run : runs) {
        r.ok = r.ok && run.ok;
        r.maxSendMs = std::max(r.maxSendMs, run.maxSendMs);
        r.maxRoundTripMs = std::max(r.maxRoundTripMs, run.maxRoundTripMs);
    }
    return r;
}

// The first load average of /proc/loadavg: how busy the machine is.
std::string loadAverage() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "?";
    // The width 31 in the format leaves room for the terminator; change the two together.
    char text[32] = {};
    int got = std::fscanf(f, "%31s", text);
    std::fclose(f);
    return got == 1 ? text : "?";
}

// Uses a unit only if the size is a whole multiple of it, so nothing is rounded: 1572864 gives
// "1536 KiB" and 1500 gives "1500 B".
std::string sizeText(uint32_t size) {
    if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

}  // namespace

// Returns 2 for bad arguments and 1 if the setup or any run fails. Missed aims and stalls are only
// printed and leave the exit status at 0. An option that lacks its value falls through to the
// usage text.
int main(int argc, char** argv) {
    double scale = 1.0;
    int64_t spinNs = kDefaultSpinNs;
    bool noSpinRow = true;
    int repeat = 3;
    std::vector<uint32_t> sizes{64, 1024, 64 * 1024, 1024 * 1024};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc) {
            scale = std::atof(argv[++i]);
        } else if (arg == "--spin-us" && i + 1 < argc) {
            // Fractions of a microsecond survive: 0.5 becomes 500 ns. A negative value acts like
            // the default, since only values from 0 up are passed to the exchange.
            spinNs = static_cast<int64_t>(std::atof(argv[++i]) * 1000);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--no-spin-row") {
            noSpinRow = false;
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::string list = argv[++i];
            for (std::size_t p = 0; p < list.size();) {
                // For "64,1024" the first comma is at 2, giving "64", and p moves to 3. The last
                // item finds no comma; substr then stops at the end of the list and p is set to
                // its size to end the loop.
                std::size_t q = list.find(',', p);
                sizes.push_back(static_cast<uint32_t>(std::stoul(list.substr(p, q - p))));
                p = q == std::string::npos ? list.size() : q + 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--scale F] [--repeat N] [--spin-us N] [--no-spin-row] [--sizes a,b,...]\n", argv[0]);
            return 2;
        }
    }
    // Named objects of this run only.
    std::string session = "bench" + std::to_string(getpid());
    // Has to come before the fork, so that the child inherits the same session.
    setenv("VELTRO_SESSION", session.c_str(), 1);

    // Commands and handshake bytes have a socket pair of their own, apart from the one that
    // carries the messages of the SocketPair transport. End 0 is the parent's and end 1 the
    // child's.
    int control[2];
    int data[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, data) != 0) {
        std::perror("socketpair");
        return 1;
    }
    // Each process closes the ends it does not use. If the child kept control[0], its read in
    // childLoop would never see the end of the stream when the parent goes away.
    veltro::os::Child child = veltro::os::Child::fork([&] {
        ::close(control[0]);
        ::close(data[0]);
        return childLoop(control[1], data[1]);
    });
    if (!child) {
        std::fprintf(stderr, "fork: %s\n", veltro::os::systemErrorText(child.systemError()).c_str());
        return 1;
    }
    ::close(control[1]);
    ::close(data[1]);

    // Printed after the fork, as text still in stdout's buffer at a fork would be duplicated into
    // the child.
    std::printf("Plain shared-memory exchange (%s data area) against a Unix socket pair (default buffers) and a\n"
                "Boost message_queue %u messages deep; for comparison also a message_queue with the exchange's\n"
                "buffer (as many messages as fit %s, at least one). Two processes, %ld CPUs online.\n"
                "Stream: messages/s and MB/s of a one-way stream; round trip: median and p99 of one message there "
                "and back.\nEach figure is the median of %d runs; the longest waits are the worst of all runs.\n"
                "Load average at the start: %s.\n\n",
                sizeText(kRegionDataSize).c_str(), kQueueDepth, sizeText(kRegionDataSize).c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), repeat, loadAverage().c_str());
    bool allOk = true;
    bool aimMet = true;
    double worstStallMs = 0;
    int runNumber = 0;
    for (uint32_t size : sizes) {
        Command c{};
        c.payload = size;
        // About 512 MiB per stream, within bounds: 64 B would need 8388608 messages and is held to
        // 200000, 64 KiB gets 8192, and 1 MiB gets 512. The scale comes after the clamp and may
        // leave these bounds, which is why a minimum of 10 follows.
        c.count = static_cast<uint32_t>(std::clamp(512.0 * 1024 * 1024 / size, 500.0, 200000.0) * scale);
        c.latencyCount = static_cast<uint32_t>(std::clamp(64.0 * 1024 * 1024 / size, 300.0, 20000.0) * scale);
        c.count = std::max(c.count, 10u);
        c.latencyCount = std::max(c.latencyCount, 10u);
        struct Row {
            int32_t transport;
            int64_t spin;
            bool batches;
            Result result;
        };
        // The order matters: the ratios and aims below take row 0 as the exchange, row 2 as the
        // message_queue and row 3 as the one with the same buffer. Add new rows at the end.
        std::vector<Row> rows{{Shm, spinNs, true, {}},
                              {SocketPair, spinNs, true, {}},
                              {MessageQueue, spinNs, true, {}},
                              {SameBufferQueue, spinNs, true, {}},
                              {Shm, spinNs, false, {}}};
        if (noSpinRow) rows.push_back({Shm, 0, true, {}});
        std::vector<std::vector<Result>> runs(rows.size());
        for (int rep = 0; rep < repeat; ++rep) {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                c.transport = rows[k].transport;
                c.spinNs = rows[k].spin;
                c.batches = rows[k].batches ? 1 : 0;
                // A new number for each run gives it names of its own, so it cannot meet objects
                // of the run before.
                std::snprintf(c.prefix, sizeof c.prefix, "bench%d_%d", static_cast<int>(getpid()), runNumber++);
                Result r = runParent(control[0], data[0], c);
                if (!r.ok) {
                    std::printf("%s %s: FAILED (lost or damaged messages)\n", sizeText(size).c_str(),
                                transportName(rows[k].transport, rows[k].spin, rows[k].batches));
                    allOk = false;
                }
                runs[k].push_back(r);
            }
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            rows[k].result = combine(runs[k]);
            // Covers every row, the baselines too, so the stall verdict at the end is not about
            // the exchange alone.
            worstStallMs = std::max({worstStallMs, rows[k].result.maxSendMs, rows[k].result.maxRoundTripMs});
        }
        const Result& shm = rows[0].result;
        std::printf("== %s payload: stream of %u messages, %u round trips\n", sizeText(size).c_str(), c.count,
                    c.latencyCount);
        std::printf("  %-15s %12s %10s %12s %12s %13s %14s\n", "transport", "messages/s", "MB/s", "median us",
                    "p99 us", "max send ms", "max round ms");
        for (const auto& row : rows) {
            const Result& r = row.result;
            std::printf("  %-15s %12.0f %10.1f %12.1f %12.1f %13.2f %14.2f\n",
                        transportName(row.transport, row.spin, row.batches),
                        r.messagesPerSecond, r.megabytesPerSecond, r.medianUs, r.p99Us, r.maxSendMs,
                        r.maxRoundTripMs);
        }
        // A base of 0 gives 0 instead of a division by zero. Above 1 is better for the exchange in
        // throughput, below 1 in the two latencies.
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        for (std::size_t k = 1; k < rows.size(); ++k) {
            const Result& base = rows[k].result;
            std::string label = std::string(transportName(rows[k].transport, rows[k].spin, rows[k].batches)) + ":";
            std::printf("  shm / %-15s throughput x%.2f, median x%.2f, p99 x%.2f\n", label.c_str(),
                        ratio(shm.messagesPerSecond, base.messagesPerSecond), ratio(shm.medianUs, base.medianUs),
                        ratio(shm.p99Us, base.p99Us));
        }
        // Sizes up to 64 B need a third of the message_queue's rate and sizes from 64 KiB all of
        // it; those between, such as 1 KiB, have no aim. At 64 B, 400000 against 1000000
        // messages/s is 0.4 and meets it.
        double needed = size <= 64 ? 1.0 / 3.0 : (size >= 64 * 1024 ? 1.0 : 0.0);
        if (needed > 0) {
            bool met = ratio(shm.messagesPerSecond, rows[2].result.messagesPerSecond) >= needed;
            bool metSame = ratio(shm.messagesPerSecond, rows[3].result.messagesPerSecond) >= needed;
            // Only the comparison with the 16-deep queue counts towards the final verdict; the one
            // with the same-buffer queue is just shown.
            aimMet = aimMet && met;
            std::printf("  aim: throughput at least %s of message_queue: %s (against the 64 KiB-buffer queue: %s)\n",
                        needed < 1 ? "a third" : "that", met ? "met" : "MISSED", metSame ? "met" : "missed");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // The child reads a whole Command each time, so Quit is sent at full size with the other
    // fields zero.
    Command quit{};
    quit.transport = Quit;
    writeAll(control[0], &quit, sizeof quit);
    // It ends on Quit; one that does not is ended.
    if (!child.waitFor(kChildEndWait)) child.stop(std::chrono::milliseconds(0));
    // Nothing of the run is left: its objects, then its session's folder.
    veltro::os::removeAbandonedObjects();
    // rmdir removes only an empty folder, so the objects in it have to be gone first.
    rmdir(veltro::os::sessionObjectFolder(session).c_str());

    std::printf("Load average at the end: %s.\n", loadAverage().c_str());
    std::printf("Longest single send or round trip in the whole run: %.2f ms (%s)\n", worstStallMs,
                worstStallMs < kStallMs ? "no stall of 200 ms or more" : "STALL of 200 ms or more");
    std::printf("Aims for throughput (against the %u-deep message_queue): %s\n", kQueueDepth, aimMet ? "met" : "MISSED");
    return allOk ? 0 : 1;
}
