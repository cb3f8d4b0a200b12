#include "SockBridge.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Config.h"
#include "Files.h"
#include "FrameCodec.h"
#include "Handshake.h"
#include "LogRate.h"
#include "Net.h"
#include "Secret.h"
#include "VirtualChannelLogger.h"
#include "Wire.h"

namespace VeltroVirtualChannel::sockbridge {

namespace {

using Clock = std::chrono::steady_clock;
using Nyx::nyxlogger::LOG_DEBUG;
using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_INFO;
using Nyx::nyxlogger::LOG_WARNING;

Nyx::nyxlogger::Logger* sockLogger() {
    static Nyx::nyxlogger::Logger* const handle = NyxLogger_getLogger("SockBridge");
    return handle;
}

#define SB_LOG(level, expression) NYX_LOG(sockLogger(), level, expression)

// A line of a kind that the peer's side can repeat at will, at a bounded rate
// (LogRate): the first at once, then at most one a second, with the count of
// those left out meanwhile.
#define SB_LOG_LIMITED(rate, level, expression)                                       \
    do {                                                                              \
        std::uint64_t sbLeftOut = 0;                                                  \
        if ((rate).admit(Clock::now(), sbLeftOut)) {                                  \
            SB_LOG(level, expression << leftOutNote(sbLeftOut));                      \
        }                                                                             \
    } while (0)

std::string leftOutNote(std::uint64_t leftOut) {
    if (leftOut == 0) return {};
    return " (" + std::to_string(leftOut) + " more like it since the last line were not logged)";
}

using net::Socket;

std::string errorText(int error) { return net::errorText(error); }

// Writes the port number into `path` so that a reader never sees a partial
// number.
bool writePortFile(const std::string& path, std::uint16_t port, std::string& error) {
    return replaceFileContent(path, std::to_string(port) + "\n", error);
}

class Backoff {
public:
    std::chrono::milliseconds next() {
        const auto delay = delay_;
        delay_ = std::min(delay_ * 2, RETRY_DELAY_MAX);
        return delay;
    }
    void reset() { delay_ = RETRY_DELAY_FIRST; }

private:
    std::chrono::milliseconds delay_ = RETRY_DELAY_FIRST;
};

}  // namespace

// ---------------------------------------------------------------------------
// The I/O thread: every socket of the object lives here and nowhere else.

class SockBridge::IoLoop {
public:
    IoLoop(SockBridge& bridge, Config config, std::shared_ptr<const Secret> secret)
        : bridge_(bridge),
          config_(std::move(config)),
          secret_(std::move(secret)),
          listening_(config_.mode == Config::Mode::Listen),
          endpoint_(endpointText(config_.address, config_.port)),
          scratch_(64 * 1024) {}

    void run();

private:
    // A connection whose handshake runs.
    struct Link {
        Socket fd;
        std::string peer;
        Handshake handshake;
        std::vector<std::uint8_t> out;
        std::size_t outDone = 0;
        Clock::time_point deadline;
    };

    // The authenticated connection.
    struct Active {
        explicit Active(const FrameKeys& keys) : sealer(keys.send), opener(keys.receive) {}
        Socket fd;
        std::string peer;
        std::vector<std::uint8_t> out;  // what is left of the handshake's output
        std::size_t outDone = 0;
        FrameReader reader;
        FrameSealer sealer;
        FrameOpener opener;
        std::uint64_t generation = 0;
        bool hungUp = false;  // poll reported a hang-up or an error
    };

    enum class Flush { Done, Blocked, Error };
    static Flush flush(const Socket& socket, const std::vector<std::uint8_t>& out, std::size_t& done, int& error);

    void openListener(Clock::time_point now);
    void acceptAll(Clock::time_point now);
    void startConnect(Clock::time_point now);
    void finishConnect(Clock::time_point now);
    void connectFailed(Clock::time_point now, const std::string& why);
    void startLink(Socket fd, std::string peer, Role role, Clock::time_point now);
    // False when the link is done with (closed or promoted).
    bool serviceLink(Link& link, short revents, Clock::time_point now);
    void promote(Link& link, const std::uint8_t* rest, std::size_t restSize);
    void linkFailed(Clock::time_point now);
    void expire(Clock::time_point now);
    void readActive();
    // Opens the frames just read and delivers those before the first that
    // does not open; false (the connection closed) when one did not.
    bool openAndDeliver();
    void writeActive();
    bool activeHasOutput();
    void closeActive(const std::string& reason, bool stopping = false);
    int pollTimeout(Clock::time_point now) const;
    // Writes the counts of the lines that the rate limits left out, once due.
    void reportLeftOut(Clock::time_point now);

    SockBridge& bridge_;
    const Config config_;
    const std::shared_ptr<const Secret> secret_;
    const bool listening_;
    const std::string endpoint_;

    Socket listener_;
    bool listenFailing_ = false;
    Clock::time_point acceptPausedUntil_{};
    Socket connecting_;
    Clock::time_point connectDeadline_{};
    bool connectFailing_ = false;
    Clock::time_point nextAttempt_{};
    Backoff retry_;

    std::vector<std::unique_ptr<Link>> pending_;
    std::unique_ptr<Active> active_;
    std::deque<std::vector<std::uint8_t>> inflight_;  // frames taken from the send buffer
    std::size_t inflightOffset_ = 0;                  // bytes of the first one already written
    std::vector<std::uint8_t> scratch_;
    FrameReader::Frames frames_;

    // Lines that anyone who reaches the port can repeat at will.
    LogRate refusedLog_;   // refused connections and handshakes that gave way
    LogRate failedLog_;    // failed handshakes
    LogRate timedOutLog_;  // handshakes that did not finish in time
};

void SockBridge::IoLoop::run() {
    net::nameThread("sockbridge-io");
    std::vector<net::PollEntry> fds;
    std::vector<Link*> polledLinks;
    while (!bridge_.stopIo_.load()) {
        auto now = Clock::now();
        reportLeftOut(now);
        if (listening_ && !listener_ && now >= nextAttempt_) openListener(now);
        if (!listening_ && !active_ && pending_.empty() && !connecting_ && now >= nextAttempt_) startConnect(now);
        expire(now);
        if (active_ && bridge_.takeDropRequest(active_->generation))
            closeActive("the send buffer stayed full for " + std::to_string(SEND_BUFFER_WAIT.count()) + " ms");

        fds.clear();
        polledLinks.clear();
        fds.push_back({bridge_.waker_->socket(), net::READABLE, 0});
        int listenerIndex = -1;
        if (listener_ && now >= acceptPausedUntil_) {
            listenerIndex = static_cast<int>(fds.size());
            fds.push_back({listener_.get(), net::READABLE, 0});
        }
        int connectingIndex = -1;
        if (connecting_) {
            connectingIndex = static_cast<int>(fds.size());
            fds.push_back({connecting_.get(), net::WRITABLE, 0});
        }
        const std::size_t linksIndex = fds.size();
        for (auto& link : pending_) {
            const short events =
                static_cast<short>(net::READABLE | (link->outDone < link->out.size() ? net::WRITABLE : 0));
            fds.push_back({link->fd.get(), events, 0});
            polledLinks.push_back(link.get());
        }
        int activeIndex = -1;
        if (active_) {
            short events = 0;
            const bool room = bridge_.receiveRoom();
            if (room) events = static_cast<short>(events | net::READABLE);
            if (activeHasOutput()) events = static_cast<short>(events | net::WRITABLE);
            // A hung-up socket would wake every poll while reading pauses;
            // it waits until the callback thread makes room.
            if (room || !active_->hungUp) {
                activeIndex = static_cast<int>(fds.size());
                fds.push_back({active_->fd.get(), events, 0});
            }
        }

        int pollError = 0;
        const int ready = net::pollSockets(fds, pollTimeout(now), pollError);
        if (ready < 0) {
            if (!net::isInterrupted(pollError)) {
                SB_LOG(LOG_ERROR, "poll failed: " << errorText(pollError));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        now = Clock::now();
        if ((fds[0].ready & net::READABLE) != 0) bridge_.waker_->drain();
        if (listenerIndex >= 0 && fds[static_cast<std::size_t>(listenerIndex)].ready != 0) acceptAll(now);
        if (connectingIndex >= 0 && fds[static_cast<std::size_t>(connectingIndex)].ready != 0) finishConnect(now);
        for (std::size_t i = 0; i < polledLinks.size(); ++i) {
            Link* link = polledLinks[i];
            auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == link; });
            if (found == pending_.end()) continue;  // closed by an earlier promotion
            if (!serviceLink(*link, fds[linksIndex + i].ready, now)) {
                found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == link; });
                if (found != pending_.end()) pending_.erase(found);
            }
        }
        if (active_ && activeIndex >= 0) {
            const short state = fds[static_cast<std::size_t>(activeIndex)].ready;
            if ((state & (net::HUNG_UP | net::FAILED)) != 0) active_->hungUp = true;
            if ((state & (net::READABLE | net::HUNG_UP | net::FAILED)) != 0) readActive();
        }
        // Writes are tried whenever there is something to write: a wake-up
        // from SendData usually finds the socket writable.
        if (active_ && activeHasOutput()) writeActive();
    }

    // Stopping. The listening socket goes first, so that a peer reconnecting
    // at once is refused instead of landing in a backlog about to go.
    listener_.reset();
    connecting_.reset();
    pending_.clear();
    if (active_) closeActive("the channel is stopping", true);
}

int SockBridge::IoLoop::pollTimeout(Clock::time_point now) const {
    auto until = now + std::chrono::milliseconds(1000);
    for (const auto& link : pending_) until = std::min(until, link->deadline);
    if (connecting_) until = std::min(until, connectDeadline_);
    const bool waitingToRetry =
        listening_ ? !listener_ : (!active_ && pending_.empty() && !connecting_);
    if (waitingToRetry) until = std::min(until, nextAttempt_);
    if (listener_ && acceptPausedUntil_ > now) until = std::min(until, acceptPausedUntil_);
    for (const LogRate* rate : {&refusedLog_, &failedLog_, &timedOutLog_}) until = std::min(until, rate->due());
    if (until <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

void SockBridge::IoLoop::reportLeftOut(Clock::time_point now) {
    const std::pair<LogRate*, const char*> kinds[] = {{&refusedLog_, "refused connections"},
                                                      {&failedLog_, "failed handshakes"},
                                                      {&timedOutLog_, "handshake time-outs"}};
    for (const auto& [rate, what] : kinds) {
        if (const std::uint64_t leftOut = rate->takeLeftOut(now); leftOut > 0) {
            SB_LOG(LOG_WARNING, leftOut << " further " << what << " were not logged (at most one line a second)");
        }
    }
}

void SockBridge::IoLoop::openListener(Clock::time_point now) {
    net::Address address;
    std::string why;
    Socket fd;
    if (!net::makeAddress(config_.address, config_.port, address)) {
        why = "bad address";
    } else {
        int error = 0;
        fd = net::openStream(address, error);
        if (!fd) {
            why = errorText(error);
        } else if (const int failed = net::listenOn(fd, address, 8); failed != 0) {
            why = errorText(failed);
        }
    }
    if (!why.empty()) {
        const auto delay = retry_.next();
        if (!listenFailing_) {
            SB_LOG(LOG_ERROR, "cannot listen on " << endpoint_ << ": " << why << "; retrying every "
                                                  << RETRY_DELAY_MAX.count() << " ms at most");
        } else {
            SB_LOG(LOG_DEBUG, "cannot listen on " << endpoint_ << ": " << why << "; next attempt in "
                                                  << delay.count() << " ms");
        }
        listenFailing_ = true;
        nextAttempt_ = now + delay;
        return;
    }
    listenFailing_ = false;
    retry_.reset();
    listener_ = std::move(fd);
    const std::uint16_t port = net::boundPort(listener_);
    SB_LOG(LOG_INFO, "listening on " << endpointText(config_.address, port));
    if (!net::isLoopback(config_.address)) {
        SB_LOG(LOG_WARNING, "listening on a non-loopback address: every host that reaches it may try the "
                            "handshake (frames are sealed, but their sizes and timing are visible)");
    }
    std::string portFileError;
    if (!config_.portFile.empty() && !writePortFile(config_.portFile, port, portFileError)) {
        SB_LOG(LOG_ERROR, "cannot write the port file '" << config_.portFile << "': " << portFileError);
    }
}

void SockBridge::IoLoop::acceptAll(Clock::time_point now) {
    for (;;) {
        net::Address from;
        int error = 0;
        Socket fd = net::acceptOne(listener_, from, error);
        if (!fd) {
            if (net::isWouldBlock(error)) return;
            if (net::isTransientAcceptError(error)) continue;
            // Out of descriptors or memory: leave the connection in the
            // backlog for a moment rather than spin on it.
            SB_LOG(LOG_ERROR, "accept failed: " << errorText(error));
            acceptPausedUntil_ = now + std::chrono::milliseconds(100);
            return;
        }
        const std::string peer = net::addressText(from);
        if (active_) {
            SB_LOG_LIMITED(refusedLog_, LOG_WARNING,
                           "refusing the connection from " << peer << ": " << active_->peer
                                                           << " is connected (one peer at a time)");
            continue;
        }
        if (pending_.size() >= MAX_PENDING_HANDSHAKES) {
            // The oldest unfinished handshake gives way, so that connections
            // without the secret cannot keep a newer one (the peer's) out.
            SB_LOG_LIMITED(refusedLog_, LOG_WARNING,
                           "closing the unfinished handshake with " << pending_.front()->peer
                                                                    << " (the oldest) to make room for " << peer);
            pending_.erase(pending_.begin());
        }
        startLink(std::move(fd), peer, Role::Listening, now);
    }
}

void SockBridge::IoLoop::startConnect(Clock::time_point now) {
    int error = 0;
    Socket fd = net::startConnecting(config_.address, config_.port, error);
    if (!fd) {
        connectFailed(now, error == 0 ? "bad address" : errorText(error));
    } else if (error == 0) {
        startLink(std::move(fd), endpoint_, Role::Connecting, now);
    } else {
        connecting_ = std::move(fd);
        connectDeadline_ = now + HANDSHAKE_TIMEOUT;
    }
}

void SockBridge::IoLoop::finishConnect(Clock::time_point now) {
    const int error = net::pendingError(connecting_);
    if (net::isInProgress(error)) return;
    Socket fd = std::move(connecting_);
    if (error != 0) {
        connectFailed(now, errorText(error));
        return;
    }
    startLink(std::move(fd), endpoint_, Role::Connecting, now);
}

void SockBridge::IoLoop::connectFailed(Clock::time_point now, const std::string& why) {
    const auto delay = retry_.next();
    if (!connectFailing_) {
        SB_LOG(LOG_WARNING, "cannot connect to " << endpoint_ << ": " << why << "; retrying every "
                                                 << RETRY_DELAY_MAX.count() << " ms at most");
    } else {
        SB_LOG(LOG_DEBUG, "cannot connect to " << endpoint_ << ": " << why << "; next attempt in "
                                               << delay.count() << " ms");
    }
    connectFailing_ = true;
    nextAttempt_ = now + delay;
}

void SockBridge::IoLoop::linkFailed(Clock::time_point now) {
    if (listening_) return;
    const auto delay = retry_.next();
    SB_LOG(LOG_DEBUG, "next connection attempt in " << delay.count() << " ms");
    nextAttempt_ = now + delay;
}

void SockBridge::IoLoop::startLink(Socket fd, std::string peer, Role role, Clock::time_point now) {
    Nonce nonce{};
    if (!randomNonce(nonce)) {
        SB_LOG(LOG_ERROR, "no random nonce for the connection with " << peer << ": closing it");
        linkFailed(now);
        return;
    }
    net::tuneConnection(fd);
    auto link = std::unique_ptr<Link>(
        new Link{std::move(fd), std::move(peer), Handshake(secret_, role, nonce), {}, 0, now + HANDSHAKE_TIMEOUT});
    link->out = link->handshake.takeOutput();
    SB_LOG(LOG_DEBUG, "connection with " << link->peer << ": handshake started");
    Link& ref = *link;
    pending_.push_back(std::move(link));
    if (!serviceLink(ref, 0, now)) {
        auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == &ref; });
        if (found != pending_.end()) pending_.erase(found);
    }
}

SockBridge::IoLoop::Flush SockBridge::IoLoop::flush(const Socket& socket, const std::vector<std::uint8_t>& out,
                                                    std::size_t& done, int& error) {
    while (done < out.size()) {
        const long n = net::sendSome(socket, out.data() + done, out.size() - done, error);
        if (n < 0) {
            if (net::isInterrupted(error)) continue;
            if (net::isWouldBlock(error)) return Flush::Blocked;
            return Flush::Error;
        }
        done += static_cast<std::size_t>(n);
    }
    return Flush::Done;
}

bool SockBridge::IoLoop::serviceLink(Link& link, short revents, Clock::time_point now) {
    int error = 0;
    if (flush(link.fd, link.out, link.outDone, error) == Flush::Error) {
        SB_LOG_LIMITED(failedLog_, LOG_WARNING, "handshake with " << link.peer << " failed: " << errorText(error));
        linkFailed(now);
        return false;
    }
    if ((revents & (net::READABLE | net::HUNG_UP | net::FAILED)) == 0) return true;
    for (;;) {
        int recvError = 0;
        const long n = net::receiveSome(link.fd, scratch_.data(), scratch_.size(), recvError);
        if (n < 0 && net::isInterrupted(recvError)) continue;
        if (n < 0 && net::isWouldBlock(recvError)) return true;
        if (n <= 0) {
            SB_LOG_LIMITED(failedLog_, LOG_WARNING,
                           "handshake with " << link.peer << " failed: "
                                             << (n == 0 ? "the peer closed the connection" : errorText(recvError)));
            linkFailed(now);
            return false;
        }
        const auto size = static_cast<std::size_t>(n);
        const std::size_t used = link.handshake.feed(scratch_.data(), size);
        if (link.handshake.failed()) {
            SB_LOG_LIMITED(failedLog_, LOG_ERROR,
                           "handshake with " << link.peer << " failed: " << link.handshake.failure()
                                             << "; closing the connection");
            linkFailed(now);
            return false;
        }
        const auto more = link.handshake.takeOutput();
        link.out.insert(link.out.end(), more.begin(), more.end());
        if (flush(link.fd, link.out, link.outDone, error) == Flush::Error) {
            SB_LOG_LIMITED(failedLog_, LOG_WARNING, "handshake with " << link.peer << " failed: " << errorText(error));
            linkFailed(now);
            return false;
        }
        if (link.handshake.authenticated()) {
            promote(link, scratch_.data() + used, size - used);
            return false;
        }
    }
}

void SockBridge::IoLoop::promote(Link& link, const std::uint8_t* rest, std::size_t restSize) {
    auto active = std::make_unique<Active>(link.handshake.frameKeys());
    active->fd = std::move(link.fd);
    active->peer = link.peer;
    active->out.assign(link.out.begin() + static_cast<std::ptrdiff_t>(link.outDone), link.out.end());
    for (auto& other : pending_) {
        if (other.get() != &link && other->fd)
            SB_LOG(LOG_INFO, "closing the handshake with " << other->peer << ": " << link.peer << " is connected");
    }
    pending_.clear();  // `link` goes with them
    retry_.reset();
    connectFailing_ = false;
    active_ = std::move(active);
    active_->generation = bridge_.connectionUp(active_->peer);
    if (!active_->sealer.valid() || !active_->opener.valid()) {
        closeActive("the system's AES-256-GCM refused the frame keys");
        return;
    }
    if (restSize > 0) {
        active_->reader.feed(rest, restSize, frames_);
        if (!openAndDeliver()) return;
        if (active_->reader.failed()) {
            closeActive("a frame of " + std::to_string(active_->reader.rejectedLength()) +
                        " bytes exceeds the maximum of " + std::to_string(MAX_SEALED_FRAME_SIZE));
        }
    }
}

bool SockBridge::IoLoop::openAndDeliver() {
    if (frames_.empty()) return true;
    std::size_t opened = 0;
    while (opened < frames_.size() && active_->opener.open(frames_[opened])) ++opened;
    const bool allOpened = opened == frames_.size();
    frames_.resize(opened);  // nothing from the first frame that failed on
    if (!frames_.empty()) bridge_.deliver(frames_);
    if (!allOpened) {
        closeActive("a frame did not open (altered, replayed, reordered, cut short or not sealed for this "
                    "connection)");
    }
    return allOpened;
}

void SockBridge::IoLoop::expire(Clock::time_point now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now >= (*it)->deadline) {
            SB_LOG_LIMITED(timedOutLog_, LOG_WARNING,
                           "no handshake from " << (*it)->peer << " within " << HANDSHAKE_TIMEOUT.count()
                                                << " ms: closing the connection");
            it = pending_.erase(it);
            linkFailed(now);
        } else {
            ++it;
        }
    }
    if (connecting_ && now >= connectDeadline_) {
        connecting_.reset();
        connectFailed(now, "no answer within " + std::to_string(HANDSHAKE_TIMEOUT.count()) + " ms");
    }
}

bool SockBridge::IoLoop::activeHasOutput() {
    return active_->outDone < active_->out.size() || !inflight_.empty() || bridge_.hasQueuedFrames();
}

void SockBridge::IoLoop::readActive() {
    // A budget per pass keeps writes going while a peer floods us.
    std::size_t budget = 8u * 1024u * 1024u;
    while (active_ && budget > 0 && bridge_.receiveRoom()) {
        FrameReader& reader = active_->reader;
        long n = 0;
        int error = 0;
        if (reader.bodyRemaining() >= scratch_.size()) {
            // A large body goes straight into its frame.
            const auto room = reader.bodyRoom(std::min<std::size_t>(budget, 4u * 1024u * 1024u));
            n = net::receiveSome(active_->fd, room.data(), room.size(), error);
            reader.commitBody(n > 0 ? static_cast<std::size_t>(n) : 0, frames_);
        } else {
            n = net::receiveSome(active_->fd, scratch_.data(), scratch_.size(), error);
            if (n > 0) reader.feed(scratch_.data(), static_cast<std::size_t>(n), frames_);
        }
        if (n < 0 && net::isInterrupted(error)) continue;
        if (n < 0 && net::isWouldBlock(error)) break;
        if (!openAndDeliver()) return;
        if (n <= 0) {
            closeActive(n == 0 ? "the peer closed the connection" : errorText(error));
            return;
        }
        if (reader.failed()) {
            closeActive("a frame of " + std::to_string(reader.rejectedLength()) + " bytes exceeds the maximum of " +
                        std::to_string(MAX_SEALED_FRAME_SIZE));
            return;
        }
        budget -= std::min(budget, static_cast<std::size_t>(n));
    }
}

void SockBridge::IoLoop::writeActive() {
    int error = 0;
    const Flush handshakeRest = flush(active_->fd, active_->out, active_->outDone, error);
    if (handshakeRest == Flush::Error) {
        closeActive(errorText(error));
        return;
    }
    if (handshakeRest == Flush::Blocked) return;
    constexpr std::size_t MAX_IOV = 64;
    // A budget per pass keeps reads going while the agent sends a lot.
    std::size_t budget = 8u * 1024u * 1024u;
    while (budget > 0) {
        if (inflight_.empty()) {
            bridge_.takeQueuedFrames(inflight_);
            // Sealed in the order they go out, each with the next counter.
            for (auto& frame : inflight_) {
                if (!active_->sealer.seal(frame)) {
                    closeActive("a frame could not be sealed");
                    return;
                }
            }
        }
        if (inflight_.empty()) return;
        net::Buffer buffers[MAX_IOV];
        std::size_t count = 0;
        std::size_t offset = inflightOffset_;
        for (auto& frame : inflight_) {
            if (count == MAX_IOV) break;
            buffers[count] = net::Buffer{frame.data() + offset, frame.size() - offset};
            ++count;
            offset = 0;
        }
        const long n = net::sendGather(active_->fd, buffers, count, error);
        if (n < 0) {
            if (net::isInterrupted(error)) continue;
            if (net::isWouldBlock(error)) return;
            closeActive(errorText(error));
            return;
        }
        auto written = static_cast<std::size_t>(n);
        budget -= std::min(budget, written);
        bridge_.frameBytesWritten(written);
        while (written > 0) {
            const std::size_t left = inflight_.front().size() - inflightOffset_;
            if (written >= left) {
                written -= left;
                inflight_.pop_front();
                inflightOffset_ = 0;
            } else {
                inflightOffset_ += written;
                written = 0;
            }
        }
    }
}

void SockBridge::IoLoop::closeActive(const std::string& reason, bool stopping) {
    const std::size_t unsent = inflight_.size();
    inflight_.clear();
    inflightOffset_ = 0;
    const std::string peer = active_->peer;
    active_.reset();
    bridge_.connectionDown(peer, reason, unsent, stopping);
    // The connecting side tries again at once; the back-off starts over from
    // its first delay if that fails.
    nextAttempt_ = Clock::now();
}

// ---------------------------------------------------------------------------
// The channel object.

SockBridge::SockBridge(std::string configPath, bool mustExist)
    : configPath_(std::move(configPath)), configMustExist_(mustExist) {
    int error = 0;
    if (!net::startUp(error)) {
        SB_LOG(LOG_ERROR, "sockets unavailable: " << errorText(error));
    } else {
        waker_ = std::make_unique<net::Waker>();
        if (!waker_->valid()) SB_LOG(LOG_ERROR, "no wake-up for the I/O thread: " << errorText(waker_->error()));
    }
    dispatchThread_ = std::thread(&SockBridge::DispatchThread, this);
}

SockBridge::~SockBridge() {
    Stop();
    std::size_t undelivered = 0;
    {
        // Received messages that no callback has taken yet go; availability
        // reports stay, so that observers hear "not available" before the
        // shutdown when the connection was up.
        std::lock_guard queue(queueMutex_);
        undelivered = static_cast<std::size_t>(
            std::erase_if(events_, [](const Event& event) { return event.kind == Event::Kind::Data; }));
        receivedBytes_ = 0;
        events_.push_back(Event{Event::Kind::Shutdown, false, {}, nullptr});
        closing_ = true;
    }
    queueChanged_.notify_all();
    if (undelivered > 0)
        SB_LOG(LOG_WARNING, undelivered << " received messages were never delivered: no observer took them");
    {
        std::unique_lock queue(queueMutex_);
        if (!queueChanged_.wait_for(queue, REMOVE_OBSERVER_WAIT, [&] { return dispatchDone_; })) {
            SB_LOG(LOG_ERROR, "a callback has not returned for " << REMOVE_OBSERVER_WAIT.count()
                                                                 << " ms; waiting for it before going away");
        }
    }
    dispatchThread_.join();
    waker_.reset();
    SB_LOG(LOG_INFO, "channel destroyed");
}

bool SockBridge::Start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (ioThread_.joinable()) return true;
    if (!waker_ || !waker_->valid()) {
        SB_LOG(LOG_ERROR, "not started: no wake-up for the I/O thread");
        return false;
    }
    if (configPath_.empty()) {
        SB_LOG(LOG_ERROR, "not started: no configuration file; set " << CONFIG_ENV
                                                                     << " or create the local application-data folder");
        return false;
    }
    ConfigLoad load = loadConfigFile(configPath_, configMustExist_);
    if (!load.config) {
        SB_LOG(LOG_ERROR, "not started: " << load.error);
        return false;
    }
    const Config& config = *load.config;
    SecretLoad secret = loadSecretFile(config.secretPath);
    if (!secret.secret) {
        SB_LOG(LOG_ERROR, "refusing to connect: " << secret.error);
        return false;
    }
    SB_LOG(LOG_INFO, "starting: " << (config.mode == Config::Mode::Listen ? "listen on " : "connect to ")
                                  << endpointText(config.address, config.port) << " (configuration '"
                                  << configPath_ << "')");
    try {
        io_ = std::make_unique<IoLoop>(*this, config, secret.secret);
        ioThread_ = std::thread([this] { io_->run(); });
    } catch (const std::exception& error) {
        SB_LOG(LOG_ERROR, "not started: " << error.what());
        io_.reset();
        return false;
    }
    return true;
}

void SockBridge::Stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!ioThread_.joinable()) return;
    stopIo_ = true;
    wake();
    ioThread_.join();
    io_.reset();
    stopIo_ = false;
    SB_LOG(LOG_INFO, "stopped");
}

bool SockBridge::IsAvailable() const { return available_.load(); }

void SockBridge::SendData(const uint8_t* data, uint32_t size, bool /*logCollection: one connection carries all*/) {
    if (data == nullptr && size != 0) {
        SB_LOG(LOG_ERROR, "SendData: no data for a message of " << size << " bytes; dropped");
        return;
    }
    if (size > MAX_FRAME_SIZE) {
        SB_LOG(LOG_ERROR, "SendData: a message of " << size << " bytes exceeds the maximum of " << MAX_FRAME_SIZE
                                                    << "; dropped");
        return;
    }
    // The frame is built before taking the lock; the I/O thread seals it.
    std::vector<std::uint8_t> frame = makeFrame(data, size);

    std::unique_lock lock(sendMutex_);
    auto dropNotConnected = [&](const char* why) {
        const bool first = droppedWhileDown_++ == 0;
        lock.unlock();
        if (first) {
            SB_LOG(LOG_WARNING, "SendData: " << why << ": dropping a message of " << size
                                             << " bytes (further drops until the next connection are counted)");
        }
    };
    if (!sendOpen_) {
        dropNotConnected("not connected");
        return;
    }
    const std::uint64_t generation = sendGeneration_;
    auto fits = [&] { return sendBytes_ == 0 || sendBytes_ + frame.size() <= SEND_BUFFER_SIZE; };
    if (!fits()) {
        ++sendWaiters_;
        const bool room = sendRoom_.wait_for(lock, SEND_BUFFER_WAIT, [&] {
            return fits() || !sendOpen_ || sendGeneration_ != generation;
        });
        --sendWaiters_;
        if (!sendOpen_ || sendGeneration_ != generation) {
            dropNotConnected("the connection went down while waiting for room");
            return;
        }
        if (!room) {
            const std::size_t queued = sendBytes_;
            sendOpen_ = false;
            dropGeneration_ = generation;
            ++droppedWhileDown_;
            lock.unlock();
            sendRoom_.notify_all();  // other waiters drop theirs at once
            SB_LOG(LOG_ERROR, "SendData: the send buffer stayed full for "
                                  << SEND_BUFFER_WAIT.count() << " ms (" << queued << " bytes queued): dropping a message of "
                                  << size << " bytes and closing the connection");
            wake();
            return;
        }
    }
    const bool wasEmpty = sendQueue_.empty();
    sendBytes_ += frame.size();
    sendQueue_.push_back(std::move(frame));
    lock.unlock();
    if (wasEmpty) wake();
}

void SockBridge::AddObserver(Observer* observer) {
    if (observer == nullptr) {
        SB_LOG(LOG_ERROR, "AddObserver: null observer ignored");
        return;
    }
    std::lock_guard observers(observersMutex_);
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return;
    observers_.push_back(observer);
    {
        std::lock_guard queue(queueMutex_);
        haveObservers_ = true;
        // Up already and no report on its way: this observer gets its own.
        if (pendingAvailability_ == 0 && lastQueuedAvailability_)
            events_.push_front(Event{Event::Kind::Availability, true, {}, observer});
    }
    queueChanged_.notify_all();
}

void SockBridge::RemoveObserver(Observer* observer) {
    std::unique_lock observers(observersMutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
    {
        std::lock_guard queue(queueMutex_);
        haveObservers_ = !observers_.empty();
        // A report meant for it alone goes too.
        std::erase_if(events_, [&](const Event& event) { return event.target == observer; });
    }
    if (std::this_thread::get_id() == dispatchThread_.get_id()) return;  // from inside a callback
    if (current_ == observer &&
        !callbackReturned_.wait_for(observers, REMOVE_OBSERVER_WAIT, [&] { return current_ != observer; })) {
        SB_LOG(LOG_ERROR, "RemoveObserver: a callback into the observer has not returned within "
                              << REMOVE_OBSERVER_WAIT.count()
                              << " ms (does it wait for a lock that the caller holds?); returning anyway");
    }
}

void SockBridge::wake() {
    if (waker_) waker_->wake();
}

std::uint64_t SockBridge::connectionUp(const std::string& peer) {
    std::uint64_t generation = 0;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(sendMutex_);
        sendOpen_ = true;
        generation = ++sendGeneration_;
        dropGeneration_ = 0;
        dropped = std::exchange(droppedWhileDown_, 0);
    }
    available_ = true;
    SB_LOG(LOG_INFO, "connected with " << peer << " (authenticated)");
    if (dropped > 0) SB_LOG(LOG_WARNING, dropped << " messages were dropped while not connected");
    {
        std::lock_guard queue(queueMutex_);
        pushAvailability(true);
    }
    queueChanged_.notify_all();
    return generation;
}

void SockBridge::connectionDown(const std::string& peer, const std::string& reason, std::size_t unsentFrames,
                                bool stopping) {
    available_ = false;
    std::size_t discardedFrames = 0;
    std::size_t discardedBytes = 0;
    {
        std::lock_guard lock(sendMutex_);
        sendOpen_ = false;
        discardedFrames = sendQueue_.size() + unsentFrames;
        discardedBytes = sendBytes_;
        sendQueue_.clear();
        sendBytes_ = 0;
        dropGeneration_ = 0;
    }
    sendRoom_.notify_all();
    SB_LOG(stopping ? LOG_INFO : LOG_WARNING, "connection with " << peer << " closed: " << reason);
    if (discardedFrames > 0) {
        SB_LOG(LOG_WARNING, discardedFrames << " unsent messages (" << discardedBytes
                                            << " bytes) were discarded with the connection");
    }
    {
        std::lock_guard queue(queueMutex_);
        pushAvailability(false);
    }
    queueChanged_.notify_all();
}

bool SockBridge::takeDropRequest(std::uint64_t generation) {
    std::lock_guard lock(sendMutex_);
    if (dropGeneration_ == 0 || dropGeneration_ != generation) return false;
    dropGeneration_ = 0;
    return true;
}

bool SockBridge::hasQueuedFrames() {
    std::lock_guard lock(sendMutex_);
    return !sendQueue_.empty();
}

void SockBridge::takeQueuedFrames(std::deque<std::vector<std::uint8_t>>& into) {
    std::lock_guard lock(sendMutex_);
    while (!sendQueue_.empty()) {
        into.push_back(std::move(sendQueue_.front()));
        sendQueue_.pop_front();
    }
}

void SockBridge::frameBytesWritten(std::size_t count) {
    bool notify = false;
    {
        std::lock_guard lock(sendMutex_);
        sendBytes_ -= std::min(sendBytes_, count);
        notify = sendWaiters_ > 0;
    }
    if (notify) sendRoom_.notify_all();
}

void SockBridge::deliver(std::vector<std::vector<std::uint8_t>>& frames) {
    {
        std::lock_guard queue(queueMutex_);
        for (auto& frame : frames) {
            receivedBytes_ += frame.size();
            events_.push_back(Event{Event::Kind::Data, false, std::move(frame), nullptr});
        }
    }
    frames.clear();
    queueChanged_.notify_all();
}

bool SockBridge::receiveRoom() {
    std::lock_guard queue(queueMutex_);
    if (receivedBytes_ < RECEIVE_BUFFER_SIZE) return true;
    readPaused_ = true;
    return false;
}

void SockBridge::pushAvailability(bool available) {
    lastQueuedAvailability_ = available;
    // Reports alternate. One that nobody has seen yet and that this one
    // undoes goes, and this one with it: the observers stay where they were.
    if (!events_.empty() && events_.back().kind == Event::Kind::Availability && events_.back().target == nullptr) {
        if (events_.back().available != available) {
            events_.pop_back();
            --pendingAvailability_;
        }
        return;
    }
    events_.push_back(Event{Event::Kind::Availability, available, {}, nullptr});
    ++pendingAvailability_;
}

void SockBridge::DispatchThread() {
    net::nameThread("sockbridge-cb");
    std::unique_lock queue(queueMutex_);
    for (;;) {
        queueChanged_.wait(queue, [&] { return closing_ || (haveObservers_ && !events_.empty()); });
        if (closing_ && (events_.empty() || !haveObservers_)) break;
        Event event = std::move(events_.front());
        events_.pop_front();
        if (event.kind == Event::Kind::Data) {
            receivedBytes_ -= event.data.size();
            if (readPaused_ && receivedBytes_ < RECEIVE_BUFFER_SIZE) {
                readPaused_ = false;
                wake();
            }
        } else if (event.kind == Event::Kind::Availability && event.target == nullptr) {
            --pendingAvailability_;
        }
        queue.unlock();
        dispatch(event);
        queue.lock();
    }
    dispatchDone_ = true;
    queueChanged_.notify_all();
}

void SockBridge::dispatch(Event& event) {
    static const std::uint8_t emptyMessage = 0;
    std::unique_lock observers(observersMutex_);
    std::vector<Observer*> targets;
    if (event.target != nullptr) {
        targets.push_back(event.target);
    } else {
        targets = observers_;
    }
    for (Observer* observer : targets) {
        // Removed meanwhile: no callback any more.
        if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) continue;
        current_ = observer;
        observers.unlock();
        try {
            switch (event.kind) {
                case Event::Kind::Data:
                    observer->OnVirtualChannelReceiveData(event.data.empty() ? &emptyMessage : event.data.data(),
                                                          static_cast<std::uint32_t>(event.data.size()));
                    break;
                case Event::Kind::Availability:
                    observer->OnVirtualChannelAvailabilityChange(event.available);
                    break;
                case Event::Kind::Shutdown:
                    observer->OnVirtualChannelShutdown();
                    break;
            }
        } catch (const std::exception& error) {
            SB_LOG(LOG_ERROR, "an observer's callback threw: " << error.what());
        } catch (...) {
            SB_LOG(LOG_ERROR, "an observer's callback threw");
        }
        observers.lock();
        current_ = nullptr;
        callbackReturned_.notify_all();
    }
}

}  // namespace VeltroVirtualChannel::sockbridge
