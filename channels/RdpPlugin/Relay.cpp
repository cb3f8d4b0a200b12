/*
 * Carries bytes between each host channel and the Unix socket of its peer agent. Host data arrives
 * on the caller's thread in fromHost(), passes the instance's link and is sent on at once if the
 * socket takes it; the thread in run() makes the connections, sends what had to wait and brings
 * peer data back. Both work on the same instances, figures and log rates under mutex_, which is
 * not held during the epoll wait. An instance that ended stays in the map, without its socket,
 * until closed() or the destructor removes it.
 */
#include "Relay.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace VeltroVirtualChannel::rdpplugin {

namespace {

// Shares the epoll data field with the instance ids, so no instance may carry this id.
constexpr std::uint64_t WAKE_KEY = 0;
// What one read from a peer agent's socket takes, and how many reads one
// wake-up gives a socket before the others get their turn.
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr int READS_PER_TURN = 4;
// Host bytes waiting for a full socket beyond the DATA that the peer agent's
// window allows: the frame headers and the control frames of a busy link.
constexpr std::size_t CONTROL_ROOM = 256 * 1024;

}  // namespace

struct Relay::Instance {
    explicit Instance(std::uint64_t key, std::unique_ptr<HostChannel> channel) : id(key), host(std::move(channel)) {}
    std::uint64_t id;
    std::unique_ptr<HostChannel> host;  // empty once the host closed
    RelayLink link;
    PeerSocket socket;
    rdpbridge::Bytes toPeer;  // checked host frames not yet sent; the first `toPeerSent` bytes are
    std::size_t toPeerSent = 0;
    // Set before the attempt and never cleared, so an instance gets one try at its peer agent.
    bool connectTried = false;
    // Mirrors whether EPOLLOUT is registered, which lets watch() skip the system call when nothing
    // changes.
    bool watchingWrite = false;
    bool ended = false;
    rdpbridge::Bytes toHost;  // reused between reads
};

Relay::Relay(std::string folder, LogSink log) : folder_(std::move(folder)), log_(std::move(log)) {}

// The order matters: the flag is set and the thread woken and joined before the instances and
// descriptors it uses go away. The lock must be released before the join, because run() takes it
// to see the flag.
Relay::~Relay() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    instances_.clear();  // closes the sockets
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epoll_ >= 0) ::close(epoll_);
}

bool Relay::start(std::string& why) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_KEY;
    if (epoll_ < 0 || wakeFd_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        why = std::string("the relay cannot wait for its sockets: ") + std::strerror(errno);
        return false;
    }
    // Started last, so the thread finds both descriptors ready. After a failure above, the
    // destructor closes whichever was opened.
    thread_ = std::thread([this] { run(); });
    return true;
}

void Relay::wake() {
    const std::uint64_t one = 1;
    // The result can be ignored: the write would block only when the eventfd's counter is nearly
    // full, and then a wake-up is already pending.
    if (wakeFd_ >= 0) [[maybe_unused]] const auto ignored = ::write(wakeFd_, &one, sizeof one);
}

// Called with mutex_ held, which guards the rates. The sink therefore runs under the lock and must
// not call back into the relay, since the mutex is not recursive.
void Relay::log(LogLevel level, channels::LogRate& rate, const std::string& line) {
    std::uint64_t leftOut = 0;
    if (!rate.admit(channels::LogRate::Clock::now(), leftOut)) return;
    if (leftOut > 0) log_(level, std::to_string(leftOut) + " similar lines left out");
    log_(level, line);
}

std::uint64_t Relay::open(std::unique_ptr<HostChannel> host) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = nextId_++;
    instances_.emplace(id, std::make_unique<Instance>(id, std::move(host)));
    ++figures_.instances;
    return id;
}

void Relay::fromHost(std::uint64_t id, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = instances_.find(id);
    if (found == instances_.end() || found->second->ended) {
        figures_.droppedFromHost += size;
        return;
    }
    Instance& instance = *found->second;
    const bool hadHello = instance.link.hostHello().has_value();
    const bool ok = instance.link.feed(Side::Host, data, size, instance.toPeer);
    // Frames the link has passed go out before its verdict is acted on, because end() throws the
    // buffer away. The flush can itself end the instance, hence the test that follows.
    if (instance.socket.connected()) flushToPeer(instance);
    if (instance.ended) return;
    if (!ok) return end(instance, instance.link.fault(), true);
    if (instance.link.refusedBy(Side::Host)) return end(instance, "the host refused the link", false);
    const std::size_t pending = instance.toPeer.size() - instance.toPeerSent;
    // With a peer window of 1 MiB the limit is 2 * 1048576 + 262144 = 2359296 unsent bytes;
    // exactly that many still pass. This bounds the memory a host can take up while the socket is
    // full or not yet connected.
    if (pending > 2 * std::size_t(instance.link.peerWindow()) + CONTROL_ROOM)
        return end(instance, "the host sent more than its peer agent was ready for", true);
    // The thread may be sleeping without a timeout, and an instance without a socket has nothing
    // registered that could wake it.
    if (!hadHello && instance.link.hostHello()) wake();  // the relay's thread connects it
}

void Relay::closed(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = instances_.find(id);
    if (found == instances_.end()) return;
    Instance& instance = *found->second;
    // Dropped first, so that end() does not write a refusal to a channel that is already closed.
    instance.host.reset();
    if (!instance.ended) end(instance, "the host closed the channel", false);
    instances_.erase(found);
}

RelayFigures Relay::figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

std::size_t Relay::instanceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return instances_.size();
}

// Needs mutex_ held. It leaves the entry in the map, so references and loops over instances_ in
// the callers stay valid; callers must test `ended` before using the socket again. A second call
// does nothing, so the first reason is the one logged and counted.
void Relay::end(Instance& instance, const std::string& why, bool violation) {
    if (instance.ended) return;
    instance.ended = true;
    const bool refusedByAside = instance.link.refusedBy(Side::Host) || instance.link.refusedBy(Side::Peer);
    if (violation) ++figures_.violations;
    // The host learns why, unless it closed or refused itself, or the peer
    // agent's REFUSED already went to it.
    if (instance.host && !refusedByAside) {
        const rdpbridge::Bytes refused = rdpbridge::buildRefused(why);
        instance.host->write(refused.data(), refused.size());
    }
    if (instance.socket.connected()) epoll_ctl(epoll_, EPOLL_CTL_DEL, instance.socket.fd(), nullptr);
    instance.socket.close();
    instance.toPeer = rdpbridge::Bytes();
    instance.toPeerSent = 0;
    std::string line = "instance " + std::to_string(instance.id);
    if (const auto& hello = instance.link.hostHello()) line += " (" + hello->clientName + ")";
    line += " ended: " + why;
    if (violation) log(LogLevel::Warning, faultLog_, line);
    else log(LogLevel::Info, linkLog_, line);
}

void Relay::watch(Instance& instance, bool wantWrite) {
    if (instance.watchingWrite == wantWrite || !instance.socket.connected()) return;
    epoll_event event{};
    event.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0u);
    event.data.u64 = instance.id;
    // The flag follows only a successful change, so a failed one is tried again at the next call.
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, instance.socket.fd(), &event) == 0) instance.watchingWrite = wantWrite;
}

// Runs on the relay's thread with mutex_ held, and needs the host's hello to be there, since the
// name is read from it unchecked.
void Relay::connect(Instance& instance) {
    instance.connectTried = true;
    const std::string& name = instance.link.hostHello()->clientName;
    instance.socket = PeerSocket::connectTo(folder_, name);
    if (!instance.socket.connected()) {
        ++figures_.refused;
        const std::string why = instance.socket.why();
        end(instance, why, false);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = instance.id;
    // Registered before the flush below, because a full socket makes that flush call watch(),
    // which can only modify an existing registration.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, instance.socket.fd(), &event) != 0) {
        end(instance, std::string("the relay cannot watch the socket: ") + std::strerror(errno), false);
        return;
    }
    ++figures_.relayed;
    log(LogLevel::Info, linkLog_, "instance " + std::to_string(instance.id) + " (" + name + ") joined to its peer agent");
    // What the host sent before the connection existed has been waiting in toPeer.
    flushToPeer(instance);
}

void Relay::flushToPeer(Instance& instance) {
    while (instance.toPeerSent < instance.toPeer.size()) {
        // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE could end
        // the whole client process.
        const ssize_t sent = ::send(instance.socket.fd(), instance.toPeer.data() + instance.toPeerSent,
                                    instance.toPeer.size() - instance.toPeerSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            instance.toPeerSent += std::size_t(sent);
            figures_.bytesToPeer += std::uint64_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep the front small: what was sent goes once it is most of the buffer.
            if (instance.toPeerSent > instance.toPeer.size() / 2) {
                // With 300 of 500 bytes sent, 300 > 250 moves the last 200 to the front; with 200
                // sent nothing moves, which spares a copy at every small send.
                instance.toPeer.erase(instance.toPeer.begin(), instance.toPeer.begin() + std::ptrdiff_t(instance.toPeerSent));
                instance.toPeerSent = 0;
            }
            watch(instance, true);
            return;
        }
        end(instance, "the connection to the peer agent failed", false);
        return;
    }
    instance.toPeer.clear();
    instance.toPeerSent = 0;
    // A writable socket would keep waking the level-triggered epoll, so EPOLLOUT goes as soon as
    // nothing waits.
    watch(instance, false);
}

void Relay::readFromPeer(Instance& instance) {
    static thread_local std::vector<std::uint8_t> buffer(READ_CHUNK);
    // At most 4 * 256 KiB = 1 MiB per wake-up. What is left in the socket makes epoll report it
    // again, so stopping early loses nothing.
    for (int turn = 0; turn < READS_PER_TURN && !instance.ended; ++turn) {
        const ssize_t got = ::recv(instance.socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            end(instance, got == 0 ? "the peer agent closed the connection" : "the connection to the peer agent failed",
                false);
            return;
        }
        instance.toHost.clear();
        const bool ok = instance.link.feed(Side::Peer, buffer.data(), std::size_t(got), instance.toHost);
        // Written before the verdict is looked at, so frames that came ahead of a fault, or the
        // peer agent's own refusal, still reach the host.
        if (!instance.toHost.empty()) {
            if (!instance.host || !instance.host->write(instance.toHost.data(), instance.toHost.size())) {
                end(instance, "the channel took no more", false);
                return;
            }
            figures_.bytesToHost += instance.toHost.size();
        }
        if (!ok) return end(instance, instance.link.fault(), true);
        if (instance.link.refusedBy(Side::Peer)) return end(instance, "the peer agent refused the link", false);
    }
}

void Relay::run() {
    std::vector<epoll_event> events(32);
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto due = std::min(linkLog_.due(), faultLog_.due());
            if (due != channels::LogRate::Clock::time_point::max()) {
                // Rounded up: a line due in 0.4 ms waits 1 ms, where rounding down would give 0
                // and spin until it is due. A time already past gives 0, and with nothing due the
                // timeout stays -1.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - channels::LogRate::Clock::now());
                timeout = int(std::max<std::int64_t>(0, wait.count()));
            }
        }
        const int ready = epoll_wait(epoll_, events.data(), int(events.size()), timeout);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t key = events[std::size_t(i)].data.u64;
            if (key == WAKE_KEY) {
                std::uint64_t count = 0;
                // Resets the counter to zero; left unread, it would make each epoll_wait return at
                // once.
                [[maybe_unused]] const auto ignored = ::read(wakeFd_, &count, sizeof count);
                continue;
            }
            // Looked up by id rather than pointer, because closed() may have erased the instance
            // between the wait and the lock.
            const auto found = instances_.find(key);
            if (found == instances_.end() || found->second->ended) continue;
            Instance& instance = *found->second;
            const std::uint32_t what = events[std::size_t(i)].events;
            if ((what & EPOLLOUT) != 0) flushToPeer(instance);
            // Hang-ups and errors go through the read as well, so data still queued is delivered
            // before recv reports the end.
            if (!instance.ended && (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readFromPeer(instance);
        }
        // Looks at the whole map on each pass, since the wake-up does not say which instance got
        // its hello.
        for (auto& [id, instance] : instances_)
            if (!instance->ended && !instance->connectTried && instance->link.hostHello()) connect(*instance);
        const auto now = channels::LogRate::Clock::now();
        if (const std::uint64_t left = linkLog_.takeLeftOut(now))
            log_(LogLevel::Info, std::to_string(left) + " similar lines left out");
        if (const std::uint64_t left = faultLog_.takeLeftOut(now))
            log_(LogLevel::Warning, std::to_string(left) + " similar lines left out");
    }
}

}  // namespace VeltroVirtualChannel::rdpplugin
