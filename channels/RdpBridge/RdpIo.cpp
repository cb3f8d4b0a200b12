/*
 * Drives one link at a time from a single loop: each turn opens a transport when one is due, hands
 * returned room and queued messages to the link, writes what the link has ready and polls until
 * something can move. The link keeps the protocol while the code here moves its bytes, so a failed
 * read or write just leaves words in transportEnd_ for the loop to act on. With api_ set the loop
 * opens the channel itself and backs off after failures; with a listener it accepts connections,
 * and a newer one replaces the current one. The send buffer is opened once the link is up and
 * closed when it goes down.
 */
#include "RdpIo.h"

#include <algorithm>
#include <utility>

#include "Log.h"
#include "channels/common/LeftOutLines.h"
#include "veltro/Version.h"
#include "veltro/os/Thread.h"

namespace VeltroVirtualChannel::rdpbridge {

namespace {

// One read's buffer: four pieces' worth.
constexpr std::size_t READ_BUFFER_SIZE = 256u * 1024u;
// Reads in one pass before the loop looks at its other work.
constexpr int READS_PER_PASS = 16;

std::string whyDown(Link::End end, const std::string& why) {
    switch (end) {
    case Link::End::Silent: return "the peer is silent";
    case Link::End::Refused: return "the endpoint refused: " + why;
    case Link::End::Refusing: return "refused the peer's HELLO: " + why;
    case Link::End::Broken: return "the peer broke the link: " + why;
    case Link::End::None: break;
    }
    return why;
}

}  // namespace

// The ledger holds one link's debt at a time: credit under another id restarts the sum from zero.
// Credits of 100 and then 50 before a take return true and then false, and that take returns 150,
// so one wake covers both.
bool RoomLedger::add(std::uint64_t link, std::uint32_t credit) {
    std::lock_guard lock(mutex_);
    if (link != link_) {
        link_ = link;
        owed_ = 0;
    }
    const bool first = owed_ == 0;
    owed_ += credit;
    return first;
}

std::uint64_t RoomLedger::take(std::uint64_t link) {
    std::lock_guard lock(mutex_);
    // Room owed under another id stays where it is and counts as none, so a former link's credit
    // is not given back on the current one.
    if (link != link_) return 0;
    return std::exchange(owed_, 0);
}

// Parts is copied but holds references, so the objects behind it must outlive this one.
RdpIo::RdpIo(const Config& config, std::string clientName, Parts parts, std::unique_ptr<sys::XrdpApi> api,
             std::string apiSocket, sys::Socket listener, std::string listenPath)
    : config_(config),
      clientName_(std::move(clientName)),
      parts_(parts),
      api_(std::move(api)),
      apiSocket_(std::move(apiSocket)),
      listener_(std::move(listener)),
      listenPath_(std::move(listenPath)) {}

// The channel is closed through api_, which still lives while this body runs. Without a listener
// no path is removed.
RdpIo::~RdpIo() {
    closeTransport();
    if (listener_) {
        listener_ = {};
        sys::removeLocal(listenPath_);
    }
}

// The stop flag is read between turns, so whoever sets it must also wake the waker, or the loop
// first sleeps out its poll, which can take about a second.
void RdpIo::run(const std::atomic<bool>& stop) {
    veltro::os::nameThisThread("rdpbridge-io");
    parts_.sendBuffer.drainedOnThisThread();
    readBuffer_.resize(READ_BUFFER_SIZE);
    if (api_) {
        parts_.figures.setProblem("waiting for chansrv's socket " + apiSocket_);
    } else {
        RB_LOG(LOG_INFO, "listening for the remote-desktop client's plug-in on " << listenPath_);
    }
    while (!stop.load()) {
        Clock::time_point now = Clock::now();
        if (api_ && !link_ && now >= reopenAt_) openHost(now);
        // An open can block for hundreds of milliseconds, so the clock is read again before the
        // link's times are judged by it.
        now = Clock::now();
        if (link_) {
            if (const std::uint64_t room = parts_.room.take(linkId_)) link_->giveRoomBack(room, now);
            link_->tick(now);
            // Until the link is reported up, sendGeneration_ does not belong to it and its
            // messages have nowhere to go.
            if (reportedUp_) takeOutgoing();
            if (!writeBlocked_) writeLink();
            // Catches a link that came up without a message: readLink reports it only when it has
            // messages to deliver.
            reportUp();
            syncFigures();
            // The protocol's end and the transport's end meet here. The calls above only leave
            // their reason behind, so link_ stays valid while they run.
            if (link_->closed() || !transportEnd_.empty()) linkDown(now);
        }

        reportLeftOut(now);
        // The waker is entry 0 and the listener, if there is one, entry 1; the checks after the
        // poll rely on these positions.
        std::vector<channels::net::PollEntry> entries{{parts_.waker.socket(), channels::net::READABLE, 0}};
        if (listener_) entries.push_back({listener_.get(), channels::net::READABLE, 0});
        const std::size_t linkEntry = entries.size();
        if (link_) {
            // Without room for received messages the descriptor is not polled for reading, so the
            // data waits in the socket instead of in memory.
            short wanted = parts_.callbacks.receiveRoom() ? channels::net::READABLE : 0;
            if (writeBlocked_) wanted |= channels::net::WRITABLE;
            entries.push_back({fd_, wanted, 0});
        }
        int error = 0;
        if (channels::net::pollSockets(entries, pollTimeoutMs(Clock::now()), error) < 0) continue;
        now = Clock::now();
        if (entries[0].ready != 0) parts_.waker.drain();
        if (listener_ && entries[1].ready != 0) acceptEndpoint(now);
        // acceptEndpoint may have started or replaced the link since the entries were built. The
        // size check covers a link that had no entry, the comparison one whose descriptor is not
        // the polled one.
        if (link_ && entries.size() > linkEntry && fd_ == entries[linkEntry].socket) {
            const short ready = entries[linkEntry].ready;
            if ((ready & channels::net::WRITABLE) != 0) writeBlocked_ = false;
            // A hang-up or failure goes through a read too: it takes the data still waiting and
            // then meets the end itself.
            if ((ready & (channels::net::READABLE | channels::net::HUNG_UP | channels::net::FAILED)) != 0) readLink(now);
        }
    }
    if (link_) {
        transportEnd_ = "the channel object stopped";
        linkDown(Clock::now());
    }
}

// The wait ends at the nearest of one second, the link's next tick, the next open and the log
// reports due. The cast cuts off fractions, hence the added 1: with 0.4 ms left the poll sleeps 1
// ms, where a bare 0 would make the loop spin until the time came.
int RdpIo::pollTimeoutMs(Clock::time_point now) const {
    Clock::time_point until = now + 1000ms;
    if (link_) until = std::min(until, link_->nextTick());
    if (api_ && !link_) until = std::min(until, reopenAt_);
    for (const channels::LogRate* rate : {&brokenLog_, &refusedLog_, &silentLog_, &openLog_, &upLog_})
        until = std::min(until, rate->due());
    if (until <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
}

void RdpIo::reportLeftOut(Clock::time_point now) {
    channels::reportLeftOut(rdpLogger(), now,
                            {{&brokenLog_, "link downs"},
                             {&refusedLog_, "refused connections"},
                             {&silentLog_, "silence downs"},
                             {&openLog_, "failed opens"},
                             {&upLog_, "link ups"}});
}

void RdpIo::openHost(Clock::time_point now) {
    // Before chansrv listens an open fails in connect() and leaves a
    // descriptor that nothing finds again: wait for its socket.
    if (!apiSocket_.empty() && !sys::pathExists(apiSocket_)) {
        // A missing socket is not a failed open: it has its own fixed step and leaves failedOpens_
        // and the back-off alone.
        reopenAt_ = now + SOCKET_WAIT_STEP;
        return;
    }
    std::string openWhy;
    channel_ = api_->open(CHANNEL_NAME, openWhy);
    const Clock::time_point after = Clock::now();
    if (channel_ == nullptr) {
        // libxrdpapi leaves its socket open on a failed open: close it and
        // every other one it left, so that the count stays flat.
        const int reaped = sys::reapApiSockets(-1);
        ++failedOpens_;
        Figures::add(parts_.figures.refusedOpens);
        // The system's own words win. Without them the first two failures in a row leave the
        // earlier problem standing, and the third names the missing plug-in.
        if (!openWhy.empty()) {
            parts_.figures.setProblem(openWhy);
        } else if (failedOpens_ >= FAILED_OPENS_NO_PLUGIN) {
            parts_.figures.setProblem("the endpoint has no plug-in for the channel");
        }
        std::uint64_t leftOut = 0;
        if (openLog_.admit(after, leftOut)) {
            RB_LOG(LOG_WARNING, "the open of channel " << CHANNEL_NAME << " failed (" << failedOpens_ << " in a row, "
                                                       << reaped << " leaked descriptors closed"
                                                       << (openWhy.empty() ? "" : "; " + openWhy)
                                                       << (leftOut > 0 ? ", " + std::to_string(leftOut) + " more failures" : "")
                                                       << "); next in " << reopenDelay_.count() << " ms");
        }
        // The delay is used before it is doubled: 100, 200, 400, 800, 1600 and 3200 ms, then 5000
        // from there on. It counts from the end of the open, not from its start.
        reopenAt_ = after + reopenDelay_;
        reopenDelay_ = std::min(reopenDelay_ * 2, REOPEN_DELAY_MAX);
        return;
    }
    std::string descriptorWhy;
    const sys::NativeSocket fd = api_->descriptor(channel_, descriptorWhy);
    // A channel without a descriptor cannot be polled, so it is closed again and waits out the
    // same back-off. failedOpens_ stays as it is, because the open itself worked.
    if (fd < 0) {
        RB_LOG(LOG_ERROR, "the channel is open, but " << descriptorWhy);
        parts_.figures.setProblem(descriptorWhy);
        api_->close(channel_);
        channel_ = nullptr;
        reopenAt_ = after + reopenDelay_;
        reopenDelay_ = std::min(reopenDelay_ * 2, REOPEN_DELAY_MAX);
        return;
    }
    // The delay is not reset here but in reportUp, so a far side that accepts the channel without
    // ever bringing the link up still meets growing pauses.
    failedOpens_ = 0;
    startLink(fd, after);
}

// Accepts until nothing waits, so the newest connection wins: with two of this user queued, the
// first gets a link and the second takes it down in the same call.
void RdpIo::acceptEndpoint(Clock::time_point now) {
    for (;;) {
        bool sameUser = false;
        std::string why;
        sys::Socket accepted = sys::acceptLocal(listener_, sameUser, why);
        if (!accepted) return;
        if (!sameUser) {
            Figures::add(parts_.figures.refusedOpens);
            std::uint64_t leftOut = 0;
            if (refusedLog_.admit(now, leftOut)) {
                RB_LOG(LOG_WARNING, "refused a connection from a process of another user"
                                        << (leftOut > 0 ? " (and " + std::to_string(leftOut) + " more)" : ""));
            }
            continue;
        }
        if (link_) {
            RB_LOG(LOG_INFO, "a newer connection of the plug-in replaces the current one");
            transportEnd_ = "replaced by a newer connection";
            // This must come before connection_ is assigned: linkDown closes the transport that
            // the members hold, which would otherwise be the new one.
            linkDown(now);
        }
        connection_ = std::move(accepted);
        startLink(connection_.get(), now);
    }
}

// The id goes out with each delivered message and comes back with its credit, which keeps the
// links apart. It is raised before use, so the first link is 1 and the ledger's initial 0 names
// none.
void RdpIo::startLink(sys::NativeSocket fd, Clock::time_point now) {
    ++linkId_;
    Link::Settings settings;
    settings.sendsHelloFirst = api_ != nullptr;
    settings.clientName = clientName_;
    settings.agentVersion = veltro::kVersion;
    settings.window = config_.window;
    link_.emplace(settings, now);
    link_->start(now);
    fd_ = fd;
    writeBlocked_ = false;
    // A text left by an earlier transport would make the loop take the new link down at its first
    // check.
    transportEnd_.clear();
    // These must restart with the new link's counters; otherwise the unsigned differences in
    // syncFigures would wrap.
    seenFramesIn_ = seenFramesOut_ = seenMessagesOut_ = 0;
}

// Both the loop and readLink call this, and reportedUp_ lets it act once per link. The buffer is
// opened before available and the callback tell others of the link, so they find it ready.
void RdpIo::reportUp() {
    if (reportedUp_ || !link_->up()) return;
    reportedUp_ = true;
    std::uint64_t droppedMeanwhile = 0;
    sendGeneration_ = parts_.sendBuffer.open(droppedMeanwhile);
    parts_.available.store(true);
    parts_.figures.setProblem({});
    Figures::add(parts_.figures.opens);
    // A link that came up ends the back-off, so its loss is followed by a new open after 100 ms.
    reopenDelay_ = REOPEN_DELAY_FIRST;
    std::uint64_t leftOut = 0;
    if (upLog_.admit(Clock::now(), leftOut)) {
        RB_LOG(LOG_INFO, "link up: the peer agent " << link_->farHello().agentVersion << " of "
                                                    << link_->farHello().clientName << " answered"
                                                    << (droppedMeanwhile > 0 ? " (" + std::to_string(droppedMeanwhile) +
                                                                                   " messages were dropped while down)"
                                                                             : "")
                                                    << (leftOut > 0 ? " (" + std::to_string(leftOut) + " more ups)" : ""));
    }
    parts_.callbacks.reportAvailability(true);
}

// The figures run on across links, so only the growth since the last call is added: with 40 seen
// and 45 now, 5 is added and 45 becomes the seen value.
void RdpIo::syncFigures() {
    Figures& f = parts_.figures;
    Figures::add(f.framesIn, link_->framesIn() - std::exchange(seenFramesIn_, link_->framesIn()));
    Figures::add(f.framesOut, link_->framesOut() - std::exchange(seenFramesOut_, link_->framesOut()));
    Figures::add(f.messagesOut, link_->messagesOut() - std::exchange(seenMessagesOut_, link_->messagesOut()));
    if (link_->roundTripUs() != 0) f.roundTripUs.store(link_->roundTripUs());
}

void RdpIo::takeOutgoing() {
    if (parts_.sendBuffer.takeDropRequest(sendGeneration_)) {
        // The messages stay in the buffer here; linkDown closes it and counts them as discarded.
        transportEnd_ = "the send buffer stayed full";
        return;
    }
    parts_.sendBuffer.takeFrames(outgoing_);
    while (!outgoing_.empty()) {
        link_->send(std::move(outgoing_.front()));
        outgoing_.pop_front();
    }
}

// A frame may go out in parts. If 600 of 1000 bytes were taken, wrote() tells the link so, and the
// next round sends the remaining 400 from offset 600.
void RdpIo::writeLink() {
    std::size_t offset = 0;
    while (const Bytes* frame = link_->nextOut(offset)) {
        const long n = sys::writeSome(fd_, frame->data() + offset, frame->size() - offset);
        if (n < 0) {
            transportEnd_ = "a write to the channel failed";
            break;
        }
        if (n == 0) {
            writeBlocked_ = true;
            break;
        }
        Figures::add(parts_.figures.bytesOut, static_cast<std::uint64_t>(n));
        link_->wrote(static_cast<std::size_t>(n));
    }
    // Reached after a blocked or failed write as well, so messages that did go out still free
    // their room in the send buffer.
    if (const std::size_t sent = link_->takeSentMessageBytes()) parts_.sendBuffer.written(sent);
}

// One call reads at most 16 times 256 KiB, 4 MiB, so that a busy far side cannot hold up the
// timers and writes.
void RdpIo::readLink(Clock::time_point now) {
    for (int pass = 0; pass < READS_PER_PASS && !link_->closed(); ++pass) {
        const long n = sys::readSome(fd_, readBuffer_.data(), readBuffer_.size());
        if (n == sys::NOTHING_YET) break;
        if (n <= 0) {
            // The loop is left but not the method: messages completed before the end are still
            // delivered below, ahead of linkDown.
            transportEnd_ = n == 0 ? "the far side closed the channel" : "a read from the channel failed";
            break;
        }
        Figures::add(parts_.figures.bytesIn, static_cast<std::uint64_t>(n));
        link_->received(readBuffer_.data(), static_cast<std::size_t>(n), now, received_);
        // Asked after the read, so a hang-up reported while there is no room still gets one read
        // and is noticed.
        if (!parts_.callbacks.receiveRoom()) break;
    }
    if (received_.empty()) return;
    reportUp();  // before the first message: the agent hears of the link first
    for (Link::Message& message : received_) {
        deliver_.push_back(channels::Received{std::move(message.bytes), 0, linkId_, message.lastFrameCost});
    }
    Figures::add(parts_.figures.messagesIn, received_.size());
    received_.clear();
    parts_.callbacks.deliver(deliver_);
}

// Needs a link and leaves none. The link's own end outranks transportEnd_, so a peer that broke
// the protocol is reported as such even if a write failed too.
void RdpIo::linkDown(Clock::time_point now) {
    const Link::End end = link_->end();
    const std::string why = end != Link::End::None ? whyDown(end, link_->why()) : transportEnd_;
    if (end == Link::End::Silent) Figures::add(parts_.figures.silenceDowns);
    if (end == Link::End::Broken || end == Link::End::Refusing) Figures::add(parts_.figures.brokenLinks);
    // Let the far side read a REFUSED, or a last PONG, before the close.
    if (end == Link::End::Refusing) writeLink();
    syncFigures();
    channels::LogRate& rate = end == Link::End::Silent ? silentLog_ : brokenLog_;
    std::uint64_t leftOut = 0;
    if (rate.admit(now, leftOut)) {
        RB_LOG(LOG_WARNING, "link down: " << why
                                          << (leftOut > 0 ? " (" + std::to_string(leftOut) + " more downs alike)" : ""));
    }
    // Each way down sets the problem once: here, or after the callback for a link that was up and
    // lost only its transport.
    if (end != Link::End::None || !reportedUp_) parts_.figures.setProblem(why);
    if (reportedUp_) {
        reportedUp_ = false;
        parts_.available.store(false);
        const channels::SendBuffer::Discarded discarded = parts_.sendBuffer.close();
        // Unsent messages can sit in three places: the send buffer, outgoing_ and the link's
        // queue. They are counted before link_ is reset, which drops the last of these.
        Figures::add(parts_.figures.discarded, discarded.frames + outgoing_.size() + link_->queuedMessages());
        outgoing_.clear();
        parts_.callbacks.reportAvailability(false);
        if (end == Link::End::None) parts_.figures.setProblem(why);
    }
    closeTransport();
    link_.reset();
    if (api_) {
        reopenAt_ = now + reopenDelay_;
        reopenDelay_ = std::min(reopenDelay_ * 2, REOPEN_DELAY_MAX);
    }
}

// Serves both modes, and a second call finds nothing left to close. fd_ is merely a copy of a
// descriptor that the library or connection_ owns, so it is forgotten, not closed.
void RdpIo::closeTransport() {
    if (channel_ != nullptr) {
        api_->close(channel_);
        channel_ = nullptr;
    }
    connection_ = {};
    fd_ = -1;
    writeBlocked_ = false;
}

}  // namespace VeltroVirtualChannel::rdpbridge
