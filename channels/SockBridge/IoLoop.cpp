/*
 * Runs the whole bridge connection on one thread: each pass of run starts what is due, builds a
 * poll set, waits, and serves the sockets that became ready. A new socket, accepted or connected,
 * enters pending_ through startLink and stays there while serviceLink exchanges its handshake
 * bytes. Once the peer's proof is checked, promote moves the socket into active_ and closes every
 * other pending handshake. From then on received bytes pass through the frame reader,
 * openAndDeliver and the callback queue, while outbound_ writes the other way. closeActive ends
 * the connection and leaves the loop free to accept or connect again.
 */
#include "IoLoop.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "PortFile.h"
#include "Log.h"
#include "Wire.h"
#include "channels/common/LeftOutLines.h"
#include "veltro/os/Thread.h"

namespace VeltroVirtualChannel::sockbridge {

namespace {

using Clock = IoLoop::Clock;
using net::Socket;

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

// Zero gives an empty text, so a line with nothing left out before it reads as usual; 3 adds " (3
// more like it since the last line were not logged)".
std::string leftOutNote(std::uint64_t leftOut) {
    if (leftOut == 0) return {};
    return " (" + std::to_string(leftOut) + " more like it since the last line were not logged)";
}

std::string errorText(int error) { return net::errorText(error); }

// Writes the port number into `path` so that a reader never sees a partial
// number.
veltro::os::Status writePortFile(const std::string& path, std::uint16_t port) {
    return replaceFileContent(path, std::to_string(port) + "\n");
}

}  // namespace

// Hands out the current delay and doubles the stored one for the following failure, up to
// RETRY_DELAY_MAX. A delay of 100 ms would be followed by 200 and 400 ms until the cap is reached.
std::chrono::milliseconds IoLoop::Backoff::next() {
    const auto delay = delay_;
    delay_ = std::min(delay_ * 2, RETRY_DELAY_MAX);
    return delay;
}

// listening_ and endpoint_ are computed from config_, as the parameter has been moved from by
// then. Members are initialised in the order the class declares them, so config_ must stay
// declared before both. The size of scratch_ is also the threshold at which readActive receives
// straight into a frame.
IoLoop::IoLoop(Config config, std::shared_ptr<const Secret> secret, SendBuffer& sendBuffer, Outbound& outbound,
               CallbackQueue& callbacks, net::Waker& waker, std::atomic<bool>& available, ChannelStats& stats)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      sendBuffer_(sendBuffer),
      outbound_(outbound),
      callbacks_(callbacks),
      waker_(waker),
      available_(available),
      stats_(stats),
      listening_(config_.mode == Config::Mode::Listen),
      endpoint_(endpointText(config_.address, config_.port)),
      scratch_(64 * 1024) {
    // The listening side sets its address in openListener instead, where the port that was really
    // bound can be read from the socket.
    if (!listening_) stats_.setAddress("connect", endpoint_);
}

// stop is checked between passes. pollTimeout never waits longer than a second, so a stop that
// comes without a wake-up is still noticed soon.
void IoLoop::run(const std::atomic<bool>& stop) {
    veltro::os::nameThisThread("sockbridge-io");
    sendBuffer_.drainedOnThisThread();
    while (!stop.load()) {
        runDue(Clock::now());
        preparePoll(Clock::now());
        int pollError = 0;
        const int ready = net::pollSockets(poll_.entries, pollTimeout(Clock::now()), pollError);
        if (ready < 0) {
            // An interrupted poll just starts another pass. After any other error the short sleep
            // keeps a lasting failure from spinning the thread and flooding the log. Either way
            // handleReady is skipped, because a failed poll leaves no ready states to act on.
            if (!net::isInterrupted(pollError)) {
                SB_LOG(LOG_ERROR, "poll failed: " << errorText(pollError));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        handleReady(Clock::now());
    }
    stopAll();
}

// Starts work whose time has come. The connecting side begins an attempt only when it has no
// connection, no handshake and no connect under way, so it has one attempt at a time. pollTimeout
// repeats these conditions to wake up for nextAttempt_; change both together.
void IoLoop::runDue(Clock::time_point now) {
    reportLeftOut(now);
    if (listening_ && !listener_ && now >= nextAttempt_) openListener(now);
    if (!listening_ && !active_ && pending_.empty() && !connecting_ && now >= nextAttempt_) startConnect(now);
    expire(now);
    // The generation is the one sendBuffer_.open returned for this connection in connectionUp, so
    // the request is asked for by connection.
    if (active_ && sendBuffer_.takeDropRequest(active_->generation))
        closeActive("the send buffer stayed full for " + std::to_string(SEND_BUFFER_WAIT.count()) + " ms");
}

// Rebuilds the poll set from the current state. The waker is entry 0, then come the listener, the
// connecting socket, the handshakes and the active connection, with -1 for one that is not polled.
// With a listener and two handshakes, the listener is entry 1, firstLink is 2 and the handshakes
// are entries 2 and 3. Links are noted by id, since serving one entry may destroy others.
void IoLoop::preparePoll(Clock::time_point now) {
    PollSet& set = poll_;
    set.entries.clear();
    set.links.clear();
    set.entries.push_back({waker_.socket(), net::READABLE, 0});
    set.listener = -1;
    // While accepting is paused the listener is left out: the connection still in the backlog
    // would otherwise end every poll at once.
    if (listener_ && now >= acceptPausedUntil_) {
        set.listener = static_cast<int>(set.entries.size());
        set.entries.push_back({listener_.get(), net::READABLE, 0});
    }
    set.connecting = -1;
    if (connecting_) {
        set.connecting = static_cast<int>(set.entries.size());
        // A non-blocking connect reports its end, good or bad, by the socket becoming ready for
        // writing; finishConnect then asks for the error.
        set.entries.push_back({connecting_.get(), net::WRITABLE, 0});
    }
    set.firstLink = set.entries.size();
    for (auto& link : pending_) {
        // Write readiness is asked for only while handshake bytes are unsent. An idle socket is
        // nearly always writable and would wake every poll.
        const short events =
            static_cast<short>(net::READABLE | (link->outDone < link->out.size() ? net::WRITABLE : 0));
        set.entries.push_back({link->fd.get(), events, 0});
        set.links.push_back(link->id);
    }
    set.active = -1;
    if (active_) {
        short events = 0;
        // Without room the socket is not read, so the data waits in the system's buffers and TCP
        // slows the peer down.
        const bool room = callbacks_.receiveRoom(active_->reader.heldBytes());
        if (room) events = static_cast<short>(events | net::READABLE);
        if (outbound_.hasOutput()) events = static_cast<short>(events | net::WRITABLE);
        // A hung-up socket would wake every poll while reading pauses; it
        // waits until the callback thread makes room.
        if (room || !active_->hungUp) {
            set.active = static_cast<int>(set.entries.size());
            set.entries.push_back({active_->fd.get(), events, 0});
        }
    }
}

// Serves the entries preparePoll laid out, using the same indices. Handlers may close links or
// promote one, so each link is looked up again by id just before it is served.
void IoLoop::handleReady(Clock::time_point now) {
    const PollSet& set = poll_;
    const auto readyAt = [&](int index) { return set.entries[static_cast<std::size_t>(index)].ready; };
    if ((set.entries[0].ready & net::READABLE) != 0) waker_.drain();
    if (set.listener >= 0 && readyAt(set.listener) != 0) acceptAll(now);
    if (set.connecting >= 0 && readyAt(set.connecting) != 0) finishConnect(now);
    for (std::size_t i = 0; i < set.links.size(); ++i) {
        // Gone meanwhile: closed by a promotion, or given way to a newer one.
        Link* link = findLink(set.links[i]);
        // False from serviceLink means the link is finished. After a promotion pending_ is already
        // empty, and dropLink then finds nothing to remove.
        if (link != nullptr && !serviceLink(*link, set.entries[set.firstLink + i].ready, now)) dropLink(set.links[i]);
    }
    // A connection promoted earlier in this pass was not polled as active, so set.active is -1 and
    // its first read waits for the next pass.
    if (active_ && set.active >= 0) {
        const short state = readyAt(set.active);
        // Remembered so that preparePoll can leave the socket out while reading is paused. A
        // hang-up is still read below, because data sent before it may be waiting.
        if ((state & (net::HUNG_UP | net::FAILED)) != 0) active_->hungUp = true;
        if ((state & (net::READABLE | net::HUNG_UP | net::FAILED)) != 0) readActive();
    }
    // Writes are tried whenever there is something to write: a wake-up from
    // SendData usually finds the socket writable.
    if (active_ && outbound_.hasOutput()) writeActive();
}

void IoLoop::stopAll() {
    // The listening socket goes first, so that a peer reconnecting at once is
    // refused instead of landing in a backlog about to go.
    listener_.reset();
    connecting_.reset();
    pending_.clear();
    // The stopping flag lowers the log line from a warning to information; the clean-up is the
    // same as for any other close.
    if (active_) closeActive("the channel is stopping", true);
}

// Each Link lies behind a unique_ptr, so the returned pointer stays valid while other links come
// and go, until this one is dropped. Ids count up and are not reused, so an old id cannot find a
// newer link.
IoLoop::Link* IoLoop::findLink(std::uint64_t id) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& link) { return link->id == id; });
    return found == pending_.end() ? nullptr : found->get();
}

void IoLoop::dropLink(std::uint64_t id) {
    std::erase_if(pending_, [&](const auto& link) { return link->id == id; });
}

// Waits until the earliest thing runDue has to do: a handshake or connect deadline, a retry, the
// end of an accept pause or a due log report, and at most one second.
int IoLoop::pollTimeout(Clock::time_point now) const {
    auto until = now + std::chrono::milliseconds(1000);
    for (const auto& link : pending_) until = std::min(until, link->deadline);
    if (connecting_) until = std::min(until, connectDeadline_);
    const bool waitingToRetry =
        listening_ ? !listener_ : (!active_ && pending_.empty() && !connecting_);
    if (waitingToRetry) until = std::min(until, nextAttempt_);
    if (listener_ && acceptPausedUntil_ > now) until = std::min(until, acceptPausedUntil_);
    for (const LogRate* rate : {&refusedLog_, &failedLog_, &timedOutLog_, &connectionLog_})
        until = std::min(until, rate->due());
    if (until <= now) return 0;
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
    // deadline passed.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

// pollTimeout watches the same four rates, so that their counts are reported even when no new
// event comes. A rate added here belongs there too.
void IoLoop::reportLeftOut(Clock::time_point now) {
    channels::reportLeftOut(sockLogger(), now,
                            {{&refusedLog_, "refused connections"},
                             {&failedLog_, "failed handshakes"},
                             {&timedOutLog_, "handshake time-outs"},
                             {&connectionLog_, "connections made"}});
}

// Gathers the outcome in `why`, where an empty text means success. Only then is the socket moved
// into listener_, so that runDue tries again after a failure.
void IoLoop::openListener(Clock::time_point now) {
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
            // On a server many users share, the usual cause: say what to change.
            if (net::isAddressInUse(failed)) {
                why += " (another program, perhaps another user's agent, listens there: give this one "
                       "another port in its SockBridge.conf)";
            }
        }
    }
    if (!why.empty()) {
        const auto delay = retry_.next();
        // The first failure of a series is logged as an error and the repeats for debugging, until
        // an attempt succeeds and clears listenFailing_.
        if (!listenFailing_) {
            SB_LOG(LOG_ERROR, "cannot listen on " << endpoint_ << ": " << why << "; retrying every "
                                                  << RETRY_DELAY_MAX.count() << " ms at most");
        } else {
            SB_LOG(LOG_DEBUG, "cannot listen on " << endpoint_ << ": " << why << "; next attempt in "
                                                  << delay.count() << " ms");
        }
        stats_.setProblem("cannot listen on " + endpoint_ + ": " + why);
        listenFailing_ = true;
        nextAttempt_ = now + delay;
        return;
    }
    listenFailing_ = false;
    retry_.reset();
    stats_.setProblem({});
    listener_ = std::move(fd);
    // Read back from the socket, because a configured port of 0 lets the system choose one.
    const std::uint16_t port = net::boundPort(listener_);
    stats_.setAddress("listen", endpointText(config_.address, port));
    SB_LOG(LOG_INFO, "listening on " << endpointText(config_.address, port));
    if (!net::isLoopback(config_.address)) {
        SB_LOG(LOG_WARNING, "listening on a non-loopback address: every host that reaches it may try the "
                            "handshake (frames are sealed, but their sizes and timing are visible)");
    }
    if (!config_.portFile.empty()) {
        // Written after the socket listens, so whoever reads the number can already connect. A
        // failure is logged and the listener stays open.
        if (const veltro::os::Status written = writePortFile(config_.portFile, port); !written) {
            SB_LOG(LOG_ERROR, "cannot write the port file '" << config_.portFile << "': " << written.reason());
        }
    }
}

// Accepts until the backlog is empty. With a connection active, newcomers are still accepted, so
// that they are closed and counted rather than left waiting.
void IoLoop::acceptAll(Clock::time_point now) {
    for (;;) {
        net::Address from;
        int error = 0;
        Socket fd = net::acceptOne(listener_, from, error);
        if (!fd) {
            if (net::isWouldBlock(error)) return;
            if (net::isTransientAcceptError(error)) continue;
            // Out of descriptors or memory: leave the connection in the
            // backlog for a moment rather than spin on it.
            SB_LOG_LIMITED(refusedLog_, LOG_ERROR, "accept failed: " << errorText(error));
            acceptPausedUntil_ = now + std::chrono::milliseconds(100);
            return;
        }
        const std::string peer = net::addressText(from);
        if (active_) {
            ChannelStats::add(stats_.refused, 1);
            SB_LOG_LIMITED(refusedLog_, LOG_WARNING,
                           "refusing the connection from " << peer << ": " << active_->peer
                                                           << " is connected (one peer at a time)");
            continue;
        }
        if (pending_.size() >= MAX_PENDING_HANDSHAKES) {
            // The oldest unfinished handshake gives way, so that connections
            // without the secret cannot keep a newer one (the peer's) out.
            ChannelStats::add(stats_.refused, 1);
            SB_LOG_LIMITED(refusedLog_, LOG_WARNING,
                           "closing the unfinished handshake with " << pending_.front()->peer
                                                                    << " (the oldest) to make room for " << peer);
            // startLink appends, so the first entry is the oldest. It counts as refused and not as
            // a failed handshake.
            pending_.erase(pending_.begin());
        }
        startLink(std::move(fd), peer, Role::Listening, now);
    }
}

// Three outcomes: no socket is a failure, where error 0 stands for an address that could not be
// used; a socket with error 0 is connected already; a socket with an error is still connecting and
// is finished by finishConnect or expired by expire.
void IoLoop::startConnect(Clock::time_point now) {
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

void IoLoop::finishConnect(Clock::time_point now) {
    const int error = net::pendingError(connecting_);
    // Woken too early: connecting_ stays as it is and keeps its deadline.
    if (net::isInProgress(error)) return;
    // Moved out before the outcome is handled, so connecting_ is empty and runDue can start the
    // next attempt after a failure.
    Socket fd = std::move(connecting_);
    if (error != 0) {
        connectFailed(now, errorText(error));
        return;
    }
    startLink(std::move(fd), endpoint_, Role::Connecting, now);
}

void IoLoop::connectFailed(Clock::time_point now, const std::string& why) {
    const auto delay = retry_.next();
    stats_.setProblem("cannot connect to " + endpoint_ + ": " + why);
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

// The listening side only counts the failure, as its listener stays open for the next try. The
// connecting side waits for the next back-off delay. The delays start over in promote and not when
// the connect succeeds, so a peer that accepts but fails each handshake is tried less and less
// often.
void IoLoop::linkFailed(Clock::time_point now) {
    ChannelStats::add(stats_.failedHandshakes, 1);
    if (listening_) return;
    const auto delay = retry_.next();
    SB_LOG(LOG_DEBUG, "next connection attempt in " << delay.count() << " ms");
    nextAttempt_ = now + delay;
}

void IoLoop::startLink(Socket fd, std::string peer, Role role, Clock::time_point now) {
    Nonce nonce{};
    if (!randomNonce(nonce)) {
        SB_LOG(LOG_ERROR, "no random nonce for the connection with " << peer << ": closing it");
        linkFailed(now);
        return;
    }
    markRecords(nonce);  // this side reads records; an older peer just sees a nonce
    net::tuneConnection(fd);
    // The deadline covers the whole handshake and is not extended by progress, so a peer sending a
    // byte now and then cannot hold its place longer.
    auto link = std::unique_ptr<Link>(new Link{++lastLinkId_, std::move(fd), std::move(peer),
                                               Handshake(secret_, role, nonce), {}, 0, now + HANDSHAKE_TIMEOUT});
    link->out = link->handshake.takeOutput();
    SB_LOG(LOG_DEBUG, "connection with " << link->peer << ": handshake started");
    Link& ref = *link;
    pending_.push_back(std::move(link));
    // With no ready events only the hello is flushed and nothing is read, so the link cannot be
    // promoted here and `ref` is still valid for dropLink.
    if (!serviceLink(ref, 0, now)) dropLink(ref.id);
}

// Moves one handshake on: sends what is waiting, then reads until the socket has no more. Returns
// false when the link is finished, by failure or promotion; after a promotion `link` no longer
// exists.
bool IoLoop::serviceLink(Link& link, short revents, Clock::time_point now) {
    int error = 0;
    if (net::flush(link.fd, link.out, link.outDone, error) == net::Flush::Error) {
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
        // feed stops at the end of the peer's proof. Bytes beyond `used` are already frames and go
        // to promote.
        const std::size_t used = link.handshake.feed(scratch_.data(), size);
        if (link.handshake.failed()) {
            SB_LOG_LIMITED(failedLog_, LOG_ERROR,
                           "handshake with " << link.peer << " failed: " << link.handshake.failure()
                                             << "; closing the connection");
            stats_.setProblem("handshake with " + link.peer + " failed: " + link.handshake.failure());
            linkFailed(now);
            return false;
        }
        const auto more = link.handshake.takeOutput();
        link.out.insert(link.out.end(), more.begin(), more.end());
        // Sent before the check for authentication: the peer's hello and proof may arrive in one
        // read, and the peer still needs this side's proof.
        if (net::flush(link.fd, link.out, link.outDone, error) == net::Flush::Error) {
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

// Turns an authenticated link into the active connection. What is needed from `link` is copied or
// moved out before pending_ is cleared, since that destroys it.
void IoLoop::promote(Link& link, const std::uint8_t* rest, std::size_t restSize) {
    // Kept from `link`, which goes below.
    const FrameKeys keys = link.handshake.frameKeys();
    // The handshake bytes not yet sent. Of a 36-byte hello and a 32-byte proof, 50 bytes sent
    // leave 18, which the peer needs before it can read any frame.
    std::vector<std::uint8_t> handshakeRest(link.out.begin() + static_cast<std::ptrdiff_t>(link.outDone), link.out.end());
    auto active = std::make_unique<Active>(keys, link.handshake.version());
    active->fd = std::move(link.fd);
    active->peer = link.peer;
    for (auto& other : pending_) {
        if (other.get() != &link && other->fd)
            SB_LOG(LOG_INFO, "closing the handshake with " << other->peer << ": " << link.peer << " is connected");
    }
    pending_.clear();  // `link` goes with them
    retry_.reset();
    connectFailing_ = false;
    active_ = std::move(active);
    // Attached before connectionUp opens the send buffer and announces the connection. A refused
    // key is acted on only afterwards, so that closeActive's report of the connection going down
    // follows one of it coming up.
    const bool sealing = outbound_.attach(active_->fd, keys.send, active_->version, std::move(handshakeRest));
    active_->generation = connectionUp(active_->peer, active_->version);
    if (!sealing || !active_->opener.valid()) {
        closeActive("the system's AES-256-GCM refused the frame keys");
        return;
    }
    // Frames that arrived in the same read as the proof. Dropping them would put the opener's
    // counter out of step and make the next frame fail.
    if (restSize > 0) {
        active_->reader.feed(rest, restSize, frames_);
        // False means the connection is closed and active_ is gone, so refusedLength, which uses
        // it, must not be called.
        if (openAndDeliver()) refusedLength();
    }
}

bool IoLoop::refusedLength() {
    const FrameReader& reader = active_->reader;
    if (!reader.failed()) return false;
    // The text is complete before closeActive runs, which destroys the reader it is taken from.
    closeActive("a frame of " + std::to_string(reader.rejectedLength()) + " bytes exceeds the maximum of " +
                std::to_string(reader.maxFrameSize()));
    return true;
}

// Opens the frames gathered in frames_, in order, and hands their messages on. Returns false when
// it closed the connection; callers must then touch neither active_ nor its reader.
bool IoLoop::openAndDeliver() {
    if (frames_.empty()) return true;
    const char* failure = nullptr;
    for (auto& frame : frames_) {
        if (!active_->opener.open(frame)) {
            failure = "a frame did not open (altered, replayed, reordered, cut short or not sealed for this connection)";
            break;
        }
        if (active_->version == WireVersion::Frames) {
            received_.push_back({std::move(frame), 0});
            continue;
        }
        // Checked whole before any of its messages goes on.
        if (!splitRecord(frame.data(), frame.size(), entries_)) {
            failure = "a record is malformed (an entry cut short or beyond its end, or too many messages)";
            break;
        }
        // A record with one message keeps its buffer, and the offset skips the entry header, so a
        // large message is not copied.
        if (entries_.size() == 1) {
            received_.push_back({std::move(frame), entries_.front().offset});
            continue;
        }
        // Messages that shared a record are small: each gets a copy of its own.
        for (const RecordEntry& entry : entries_) {
            const auto first = frame.begin() + static_cast<std::ptrdiff_t>(entry.offset);
            received_.push_back({std::vector<std::uint8_t>(first, first + entry.size), 0});
        }
    }
    // Also drops the frames behind one that failed; they must not reach a later connection.
    frames_.clear();
    // The messages before a frame that failed are the connection's last: they
    // still go on, after what earlier reads queued went with the connection.
    if (failure != nullptr) discardReceived();
    if (!received_.empty()) {
        ChannelStats::add(stats_.framesIn, received_.size());
        // A lone message on a quiet link goes to the observers from here,
        // unless this thread has messages to write.
        const bool mayCallHere = handedOn_.passed() && failure == nullptr && sendBuffer_.queuedBytes() == 0;
        if (callbacks_.deliver(received_, mayCallHere)) ChannelStats::add(stats_.deliveredAtOnce, 1);
    }
    // keepReceived is set so that connectionDown does not discard the last good messages, which
    // were delivered just above.
    if (failure != nullptr) closeActive(failure, false, true);
    return failure == nullptr;
}

// Connecting and the handshake each have their own HANDSHAKE_TIMEOUT: connectDeadline_ ends the
// first, and startLink sets a new deadline for the second.
void IoLoop::expire(Clock::time_point now) {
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

// Reads until the socket is empty, the callbacks have no room or the budget is spent. Data left in
// the socket makes the next poll return at once.
void IoLoop::readActive() {
    // A budget per pass keeps writes going while a peer floods us.
    std::size_t budget = 8u * 1024u * 1024u;
    while (active_ && budget > 0 && callbacks_.receiveRoom(active_->reader.heldBytes())) {
        FrameReader& reader = active_->reader;
        long n = 0;
        int error = 0;
        // A body of 1 MiB is received in place until less than 64 KiB is missing; the rest goes
        // through scratch_, where one read can also take in the frames that follow.
        if (reader.bodyRemaining() >= scratch_.size()) {
            // A large body goes straight into its frame.
            const auto room = reader.bodyRoom(std::min<std::size_t>(budget, 4u * 1024u * 1024u));
            n = net::receiveSome(active_->fd, room.data(), room.size(), error);
            // Called even when nothing arrived, with a count of 0, since each bodyRoom must be
            // followed by commitBody.
            reader.commitBody(n > 0 ? static_cast<std::size_t>(n) : 0, frames_);
        } else {
            n = net::receiveSome(active_->fd, scratch_.data(), scratch_.size(), error);
            if (n > 0) reader.feed(scratch_.data(), static_cast<std::size_t>(n), frames_);
        }
        if (n < 0 && net::isInterrupted(error)) continue;
        if (n < 0 && net::isWouldBlock(error)) break;
        if (n > 0) ChannelStats::add(stats_.bytesIn, static_cast<std::uint64_t>(n));
        if (!openAndDeliver()) return;
        if (n <= 0) {
            closeActive(n == 0 ? "the peer closed the connection" : errorText(error));
            return;
        }
        // Checked after openAndDeliver, so whole frames that came before the refused header are
        // still delivered.
        if (refusedLength()) return;
        // The budget is unsigned: a read of 64 KiB with 10 KiB left must end at 0, not wrap round
        // to a huge value.
        budget -= std::min(budget, static_cast<std::size_t>(n));
    }
}

void IoLoop::writeActive() {
    if (const veltro::os::Status written = outbound_.write(); !written) closeActive(written.reason());
}

// outbound_ lets go of the connection before active_, which owns the socket, is destroyed. The
// peer's name is copied first, because connectionDown still needs it.
void IoLoop::closeActive(const std::string& reason, bool stopping, bool keepReceived) {
    const std::size_t unsent = outbound_.detach();
    const std::string peer = active_->peer;
    active_.reset();
    connectionDown(peer, reason, unsent, stopping, keepReceived);
    // The connecting side tries again at once; the back-off starts over from
    // its first delay if that fails.
    nextAttempt_ = Clock::now();
}

void IoLoop::discardReceived() {
    // What the connection's peer sent and no callback has taken yet goes
    // with it: the observers hear "not available" next, and the next
    // connection is not answered only after the backlog of this one.
    if (const std::size_t received = callbacks_.dropReceived(); received > 0) {
        ChannelStats::add(stats_.receivedDiscarded, received);
        SB_LOG(LOG_WARNING, received << " received messages that the agent had not taken yet were discarded with the "
                                        "connection");
    }
}

// The send buffer is opened before available_ turns true, so a sender that sees the flag finds it
// open. The observers are told last.
std::uint64_t IoLoop::connectionUp(const std::string& peer, WireVersion version) {
    std::uint64_t dropped = 0;
    const std::uint64_t generation = sendBuffer_.open(dropped);
    ChannelStats::add(stats_.connections, 1);
    stats_.setProblem({});
    available_ = true;
    SB_LOG_LIMITED(connectionLog_, LOG_INFO,
                   "connected with " << peer << " (authenticated, "
                                     << (version == WireVersion::Records ? "records (VSB3)" : "one message a frame (VSB2)")
                                     << ")");
    if (dropped > 0) SB_LOG(LOG_WARNING, dropped << " messages were dropped while not connected");
    callbacks_.reportAvailability(true);
    return generation;
}

// Clears available_ before the send buffer closes and tells the observers once everything is
// discarded.
void IoLoop::connectionDown(const std::string& peer, const std::string& reason, std::size_t unsentFrames,
                            bool stopping, bool keepReceived) {
    available_ = false;
    if (!keepReceived) discardReceived();
    const SendBuffer::Discarded discarded = sendBuffer_.close();
    // Messages already taken over by outbound_ are no longer in the send buffer, so both counts
    // are added: 5 in the buffer and 2 unsent make 7.
    ChannelStats::add(stats_.discarded, discarded.frames + unsentFrames);
    SB_LOG(stopping ? LOG_INFO : LOG_WARNING, "connection with " << peer << " closed: " << reason);
    if (discarded.frames + unsentFrames > 0) {
        SB_LOG(LOG_WARNING, discarded.frames + unsentFrames << " unsent messages (" << discarded.bytes
                                                            << " bytes) were discarded with the connection");
    }
    callbacks_.reportAvailability(false);
}

}  // namespace VeltroVirtualChannel::sockbridge
