// The data path: every send to the channel, the queue of stream control
// messages, the per-stream queues of payloads and the writer threads.
#include <algorithm>
#include <vector>

#include "src/contracts/StreamKinds.h"
#include "AgentLog.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "VirtualChannelAgent.h"
#include "veltro/os/Time.h"

namespace VirtualChannelAgent {

namespace {
// The serialising buffer is kept between messages up to this size: a
// megabyte of payload and its headers fit.
constexpr std::size_t kKeptSendBufferSize = 4u << 20;

// What a client writes into a region is what travels as route data, and back.
static_assert(SharedMemoryLayout::kMaxMessageSize == VC_MAX_ROUTE_DATA_SIZE);
}  // namespace

bool Agent::SendMessageToChannel(VCMessage& message, bool logCollection) {
    veltro::os::MutexLock lock(channelMutex);
    if (!message.isValid()) {
        AGENT_LOG(LOG_ERROR, "message not initialized: ");
        return false;
    }
    if (channel == nullptr) return false;  // no channel: the message is dropped
    const uint32_t size = message.getSize();
    // Serialising costs one copy per block, into a buffer that is reused. It
    // is taken out while in use: a channel that sends again from inside
    // SendData (the mutex is recursive) gets a buffer of its own.
    std::vector<uint8_t> buffer = std::move(sendBuffer);
    if (buffer.size() < size) buffer.resize(size);
    const bool serialised = message.serializeToArray(buffer.data(), size);
    if (serialised) channel->SendData(buffer.data(), size, logCollection);
    // Kept for the next message unless it is unusually large.
    if (buffer.size() <= kKeptSendBufferSize) sendBuffer = std::move(buffer);
    return serialised;
}

void Agent::SendMessageToChannelAboutStream(uint8_t code, const std::string& name, uint32_t direction, uint32_t size) {
    auto message = std::make_shared<VCMessage>();
    message->setType(code);
    message->setStreamName(name);
    message->setStreamType(direction);
    message->setStreamSize(size);
    bool wasEmpty = false;
    {
        veltro::os::MutexLock lock(aboutStreamMutex);
        // An announcement that still waits says all that another would: a
        // stream's name, direction and size never change.
        if (code == CTL_S_CREATE && !queuedAnnouncements.insert(name).second) return;
        if (aboutStreamQueue.size() > kQueueBound) {
            AGENT_LOG(LOG_ERROR,
                      "Sending buffer to virtual channel full, removing the oldest message to make space for a new one.");
            forgetQueued(*aboutStreamQueue.front());
            aboutStreamQueue.pop_front();
            counters.controlDropped.fetch_add(1, std::memory_order_relaxed);
        }
        wasEmpty = aboutStreamQueue.empty();
        aboutStreamQueue.push_back(std::move(message));
    }
    if (wasEmpty) aboutStreamCond.notify_all();
}

void Agent::forgetQueued(const VCMessage& message) {
    if (message.getType() == CTL_S_CREATE) queuedAnnouncements.erase(message.getStreamName());
}

std::size_t Agent::aboutStreamQueueSize() {
    veltro::os::MutexLock lock(aboutStreamMutex);
    return aboutStreamQueue.size();
}

void Agent::SendMessageToChannelAboutStreamThread() {
    AGENT_LOG(LOG_DEBUG, "SendMessageToChannelAboutStreamThread started.");
    bool announced = false;  // the last message sent was an announcement
    while (connected.load()) {
        std::shared_ptr<VCMessage> next;
        {
            veltro::os::MutexLock lock(aboutStreamMutex);
            const auto ready = [this]() VELTRO_REQUIRES(aboutStreamMutex) {
                return !connected.load() || !aboutStreamQueue.empty();
            };
            aboutStreamCond.wait(lock.native(), ready);
            // Announcements leave kAnnouncementPauseMs apart: here, on this
            // thread, so that a handshake that announces every stream holds
            // up no other thread. A disconnection ends the pause.
            if (announced && !aboutStreamQueue.empty() && aboutStreamQueue.front()->getType() == CTL_S_CREATE) {
                aboutStreamCond.wait_for(lock.native(), std::chrono::milliseconds(kAnnouncementPauseMs),
                                         [this] { return !connected.load(); });
                if (!connected.load()) break;
            }
            if (!aboutStreamQueue.empty()) {
                next = std::move(aboutStreamQueue.front());
                aboutStreamQueue.pop_front();
                forgetQueued(*next);
            }
        }
        if (next) {
            VCMessage copy = *next;  // shares the blocks
            SendMessageToChannel(copy, false);
            announced = copy.getType() == CTL_S_CREATE;
        }
    }
    AGENT_LOG_BARE(LOG_DEBUG, "Finishing SendMessageToChannelAboutStreamThread thread/method");
}

std::string_view Agent::Stream::Pending::bytes() const {
    if (!route) return text;
    const uint8_t* payload = nullptr;
    const uint32_t length = route->getPayload(&payload);
    return {reinterpret_cast<const char*>(payload), length};
}

void Agent::logPendingFull(const Stream& stream) {
    AGENT_LOG(LOG_ERROR, "Sending buffer full, removing the oldest message to make space for a new one, stream name: "
                             << stream.name);
}

void Agent::dropOldestPending(Stream& stream, DropReason reason) {
    logPendingFull(stream);
    const std::size_t size = stream.pending.front().bytes().size();
    owe(stream, stream.pending.front().creditEpoch, size);
    stream.pendingBytes -= size;
    if (stream.routed) pendingTotal -= size;
    stream.pending.pop_front();
    stream.counters.countDrop(reason);
}

bool Agent::appendPending(Stream& stream, Stream::Pending payload) {
    // Bounded by entries and by bytes; the oldest payloads go first, the
    // newest is always kept.
    const std::size_t size = payload.bytes().size();
    while (!stream.pending.empty() &&
           (stream.pending.size() > kQueueBound || stream.pendingBytes + size > kPendingByteBound)) {
        dropOldestPending(stream, stream.pending.size() > kQueueBound ? DropReason::QueueBound : DropReason::ByteBound);
    }
    const bool wasEmpty = stream.pending.empty();
    stream.pendingBytes += size;
    if (stream.routed) pendingTotal += size;
    payload.order = pendingOrder++;
    stream.pending.push_back(std::move(payload));
    return wasEmpty;
}

namespace {
// The order of the oldest payload a stream holds, its in-flight one first;
// UINT64_MAX when it holds none.
uint64_t oldestHeld(const Agent::Stream& stream) VELTRO_REQUIRES(stream.mutex) {
    if (stream.inFlight.held()) return stream.inFlight.order;
    return stream.pending.empty() ? UINT64_MAX : stream.pending.front().order;
}
}  // namespace

void Agent::makeRoomForPending(std::size_t length) {
    // Payloads given up while their writer was writing them are on their way
    // out already.
    const auto over = [&] { return pendingTotal.load() - pendingLeaving.load() + length > bounds.pendingBytes; };
    if (!over()) return;
    // The oldest payload of all streams goes first, whichever stream holds it
    // and whether or not its writer is writing it; the newest is always kept.
    veltro::os::MutexLock lock(streamsMutex);
    while (over()) {
        std::shared_ptr<Stream> oldest;
        uint64_t oldestOrder = UINT64_MAX;
        for (const auto& [name, stream] : streams) {
            if (!stream->routed) continue;
            veltro::os::MutexLock streamLock(stream->mutex);
            if (const uint64_t order = oldestHeld(*stream); order < oldestOrder) {
                oldestOrder = order;
                oldest = stream;
            }
        }
        if (!oldest) return;
        veltro::os::MutexLock streamLock(oldest->mutex);
        // Its writer may have moved on meanwhile: then look again.
        if (oldestHeld(*oldest) != oldestOrder) continue;
        if (oldest->inFlight.held() && oldest->inFlight.order == oldestOrder) {
            logPendingFull(*oldest);
            // Its writer gives it up at once, and counts it; one that goes in
            // meanwhile is delivered after all. Its bytes stay in the
            // agent's total until the writer has let go of them: what goes
            // beyond the budget meanwhile is on its way out.
            oldest->inFlight.dropped = true;
            oldest->pendingBytes -= oldest->inFlight.bytes;
            pendingLeaving += oldest->inFlight.bytes;
            oldest->ptrShm->SetWriteCancelled(true);
        } else {
            dropOldestPending(*oldest, DropReason::ByteBound);
        }
    }
}

void Agent::releaseInFlight(Stream& stream) {
    if (stream.inFlight.active) {
        if (!stream.inFlight.dropped) stream.pendingBytes -= stream.inFlight.bytes;
        if (stream.routed) pendingTotal -= stream.inFlight.bytes;
        // The budget cancels only the payload in flight.
        if (stream.inFlight.dropped) {
            pendingLeaving -= stream.inFlight.bytes;
            stream.ptrShm->SetWriteCancelled(false);
        }
    }
    stream.inFlight = Stream::InFlight();
}

void Agent::ProcessRoutableMessage(const std::shared_ptr<Stream>& stream, std::shared_ptr<const VCDataBlock> route) {
    if (!stream || !route) return;
    Stream::Pending payload{std::string(), std::move(route)};
    // Under flow control the peer is owed this payload's room once it leaves
    // the queue.
    if (peerFlowControl.load()) payload.creditEpoch = creditEpoch.load();
    AGENT_LOG(LOG_TRACE, "Received message -> CTL_S_ROUTE -> ProcessRoutableMessage( " << stream->name << " )");
    const std::size_t length = payload.bytes().size();
    stream->counters.countIn(length);
    if (writeAtOnce(*stream, payload)) return;
    veltro::os::MutexLock routing(routeMutex);
    makeRoomForPending(length);
    bool wasEmpty = false;
    {
        veltro::os::MutexLock lock(stream->mutex);
        wasEmpty = appendPending(*stream, std::move(payload));
    }
    if (wasEmpty) stream->cv.notify_all();
}

void Agent::countTaken(Stream& stream) {
    for (const std::size_t bytes : stream.untaken) stream.counters.countOut(bytes);
    stream.untaken.clear();
}

void Agent::countWritten(Stream& stream, std::size_t bytes) {
    // A write that did not join messages still waiting for the reader tells
    // that those were taken.
    if (!stream.ptrShm->LastWriteJoinedWaiting()) countTaken(stream);
    stream.untaken.push_back(bytes);
}

bool Agent::writeAtOnce(Stream& stream, const Stream::Pending& payload) {
    if (stream.type != STREAM_WRITE || !stream.routed || !stream.ptrShm) return false;
    // Only on a quiet stream: payloads that come close together are for the
    // writer thread, which writes them while this thread takes the next.
    if (!stream.routedPayloads.passed()) return false;
    // Never waits: a writer at work, a region that is not ready, or one whose
    // lock a client holds (counted), leaves the payload to the queue and the
    // writer thread, which serves this stream alone and may wait.
    if (!stream.regionMutex.try_lock()) return false;
    bool idle = false;
    {
        veltro::os::MutexLock lock(stream.mutex);
        idle = stream.processing.load() && stream.pending.empty() && !stream.inFlight.active;
    }
    const std::string_view bytes = payload.bytes();
    if (!idle || !stream.ptrShm->WriteDataWithoutWaiting(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        if (idle && stream.ptrShm->RegionLockWasHeld()) {
            stream.counters.regionBusy.fetch_add(1, std::memory_order_relaxed);
        }
        stream.regionMutex.unlock();
        return false;
    }
    AGENT_LOG(LOG_TRACE, bytes.size() << " bytes delivered to address: " << stream.name);
    countWritten(stream, bytes.size());
    {
        veltro::os::MutexLock lock(stream.mutex);
        owe(stream, payload.creditEpoch, bytes.size());
        stream.upkeepDue = true;
    }
    stream.regionMutex.unlock();
    // The writer thread looks for the take and gives the room back when it
    // is due, after the payload is on its way to the client.
    stream.cv.notify_all();
    giveCreditBack(stream, false);
    return true;
}

void Agent::WriterProcessingThread(std::shared_ptr<Stream> stream) {
    if (!stream) {
        AGENT_LOG(LOG_ERROR, "Connection to local stream failed. Stream processing thread not started.");
        return;
    }
    AGENT_LOG(LOG_DEBUG, "ProcessingThread( " << stream->name << " )");
    const bool isInfoOutput = stream->name == infoOutputStreamName();
    // A message counts as out once a client took it. Its last chunk waits in
    // the region until then, however late the client attaches, and the next
    // message goes in only after it, or joins it in one exchange with a
    // reader that takes several at a time: so the next write that did not
    // join tells that every message before it was taken, and while nothing
    // else is to be written the writer watches the region for the take.
    // Payloads written at once by the receiving thread (writeAtOnce) are
    // counted the same way, in `untaken`.
    constexpr uint32_t kTakenLookMs = 200;
    const auto settleIfTaken = [&](uint32_t waitMs) VELTRO_REQUIRES(stream->regionMutex) {
        if (!stream->untaken.empty() && stream->ptrShm->WaitTaken(waitMs)) countTaken(*stream);
    };
    const auto ready = [&]() VELTRO_REQUIRES(stream->mutex) {
        return !stream->processing.load() || !stream->pending.empty() || stream->upkeepDue;
    };
    while (stream->processing.load()) {
        // Room owed to the peer goes back once the queue has stayed empty a
        // moment: a queue that fills again at once gives it back a quarter
        // of the room at a time, with one message.
        bool idleWithRoomOwed = false;
        {
            veltro::os::MutexLock lock(stream->mutex);
            if (stream->owed.messages > 0 && !stream->upkeepDue) {
                idleWithRoomOwed = !stream->cv.wait_for(lock.native(), std::chrono::milliseconds(kCreditIdleMs), ready);
            }
        }
        if (idleWithRoomOwed) giveCreditBack(*stream, true);
        {
            veltro::os::MutexLock region(stream->regionMutex);
            if (!stream->untaken.empty()) {
                bool idle = false;
                {
                    veltro::os::MutexLock lock(stream->mutex);
                    idle = stream->pending.empty();
                    stream->upkeepDue = false;
                }
                if (idle) {
                    settleIfTaken(kTakenLookMs);
                    continue;
                }
            }
        }
        Stream::Pending next;
        bool taken = false;
        {
            veltro::os::MutexLock lock(stream->mutex);
            stream->cv.wait(lock.native(), ready);
            stream->upkeepDue = false;
            if (!stream->pending.empty()) {
                next = std::move(stream->pending.front());
                stream->pending.pop_front();
                // Its bytes stay in the budget until it is in the region; its
                // room at this side is free for the peer from now.
                stream->inFlight = {next.order, next.bytes().size(), true, false};
                owe(*stream, next.creditEpoch, next.bytes().size());
                taken = true;
            }
        }
        if (!taken) continue;
        giveCreditBack(*stream, false);
        const std::string_view payload = next.bytes();
        // A client stream's payload goes with the stream; the INFO output
        // stream's last notifications still go out below.
        if (!stream->processing.load() && !isInfoOutput) {
            veltro::os::MutexLock lock(stream->mutex);
            releaseInFlight(*stream);
            stream->counters.countDrop(DropReason::Stopping);
            break;
        }
        veltro::os::MutexLock region(stream->regionMutex);
        const bool written = writeIntoRegion(*stream, payload, isInfoOutput);
        {
            veltro::os::MutexLock lock(stream->mutex);
            releaseInFlight(*stream);
        }
        if (!written) {
            // A message given up in the middle went in only after the one
            // before it was taken.
            settleIfTaken(0);
            continue;
        }
        if (isInfoOutput) {
            // A broadcast region does not tell who took what.
            stream->counters.countOut(payload.size());
            continue;
        }
        // Its first chunk went in.
        countWritten(*stream, payload.size());
    }
    {
        veltro::os::MutexLock region(stream->regionMutex);
        settleIfTaken(0);
        stream->counters.countDrop(DropReason::Stopping, stream->untaken.size());
        stream->untaken.clear();
    }
    if (isInfoOutput) {
        writeLastNotifications(*stream);
    } else {
        veltro::os::MutexLock lock(stream->mutex);
        stream->counters.countDrop(DropReason::Stopping, stream->pending.size());
        if (stream->routed) pendingTotal -= stream->pendingBytes;
        stream->pendingBytes = 0;
        stream->pending.clear();
    }
    // Under the region's lock: a payload written at once began before the
    // stream stopped, and goes in before the region closes.
    veltro::os::MutexLock region(stream->regionMutex);
    stream->ptrShm->Close();
    AGENT_LOG(LOG_DEBUG, "Thread processing '" << stream->name << "' exiting");
}

bool Agent::writeIntoRegion(Stream& stream, std::string_view payload, bool isInfoOutput) {
    for (;;) {
        uint32_t length = static_cast<uint32_t>(payload.size());
        if (stream.ptrShm->WriteData(payload.data(), length)) {
            AGENT_LOG(LOG_TRACE, payload.size() << " bytes delivered to address: " << stream.name);
            return true;
        }
        if (isInfoOutput) {
            AGENT_LOG_BARE(LOG_INFO, "Bytes not delivered in stream: " << stream.name
                                                                       << ", those bytes will not be written again.");
            stream.counters.countDrop(DropReason::NoReader);
            return false;
        }
        // Retried until it goes in or the stream stops; the pause ends at
        // once when the stream is stopped. A message given up in the middle
        // starts again from its first chunk, and the reader drops the part it
        // had. The room already freed goes back to the peer before the pause.
        giveCreditBack(stream, true);
        {
            veltro::os::MutexLock lock(stream.mutex);
            const auto givenUp = [&]() VELTRO_REQUIRES(stream.mutex) { return stream.inFlight.dropped; };
            stream.cv.wait_for(lock.native(), std::chrono::milliseconds(5),
                               [&]() VELTRO_REQUIRES(stream.mutex) { return !stream.processing.load() || givenUp(); });
            // The pending budget gave it up meanwhile.
            if (givenUp()) {
                stream.counters.countDrop(DropReason::ByteBound);
                return false;
            }
        }
        AGENT_LOG_BARE(LOG_INFO, "Bytes not delivered in stream: " << stream.name);
        if (!stream.processing.load()) {
            stream.counters.countDrop(DropReason::Stopping);
            return false;
        }
    }
}

bool keepsAllByDefault(const std::string& name) { return veltro::streams::keepsAllByDefault(name); }

bool Agent::takeCredit(Stream& stream, std::size_t length) {
    if (!stream.keepsAll.load() || !peerFlowControl.load()) return true;
    veltro::os::MutexLock lock(stream.creditMutex);
    bool waited = false;
    for (;;) {
        if (!stream.processing.load() || terminating.load() || !connected.load()) break;
        if (!stream.keepsAll.load() || !peerFlowControl.load()) {
            stream.waitingForRoomSinceMs.store(0);
            return true;
        }
        const uint64_t epoch = creditEpoch.load();
        const int64_t roomBytes = peerCreditBytes.load();
        if (stream.credit.epoch != epoch) stream.credit = {epoch, peerCreditMessages.load(), roomBytes};
        // A message larger than the room goes when nothing else is on its way.
        const auto size = static_cast<int64_t>(length);
        if (stream.credit.messages > 0 && (stream.credit.bytes >= size || stream.credit.bytes >= roomBytes)) {
            stream.credit.messages -= 1;
            stream.credit.bytes -= size;
            stream.waitingForRoomSinceMs.store(0);
            return true;
        }
        if (!waited) {
            stream.waitingForRoomSinceMs.store(unixTimeMs());
            waited = true;
        }
        // Woken by room given back, a new handshake, the channel's loss, the
        // stream's stop or a change of its delivery (wakeCreditWaiter).
        stream.creditCv.wait(lock.native());
    }
    stream.waitingForRoomSinceMs.store(0);
    return false;
}

void Agent::owe(Stream& stream, uint64_t epoch, std::size_t bytes) {
    if (epoch == 0 || epoch != creditEpoch.load()) return;
    if (stream.owed.epoch != epoch) stream.owed = {epoch, 0, 0};
    stream.owed.messages += 1;
    stream.owed.bytes += static_cast<int64_t>(bytes);
}

void Agent::giveCreditBack(Stream& stream, bool idle) {
    Stream::Credit due;
    {
        veltro::os::MutexLock lock(stream.mutex);
        if (stream.owed.messages == 0) return;
        if (stream.owed.epoch != creditEpoch.load() || !connected.load()) {
            stream.owed = {};  // the peer of that handshake is gone
            return;
        }
        const bool quarter =
            stream.owed.messages >= kCreditMessages / 4 || stream.owed.bytes >= static_cast<int64_t>(kCreditBytes / 4);
        if (!quarter && !idle) return;
        due = stream.owed;
        due.bytes = std::min<int64_t>(due.bytes, UINT32_MAX);
        stream.owed.messages = 0;
        stream.owed.bytes -= due.bytes;
    }
    VCMessage credit;
    credit.setType(CTL_S_CREDIT);
    credit.setStreamName(stream.name);
    credit.setStreamType(static_cast<uint32_t>(stream.type));
    credit.setStreamSize(stream.size);
    credit.setCredit(static_cast<uint32_t>(due.messages), static_cast<uint32_t>(due.bytes));
    SendMessageToChannel(credit, false);
}

void Agent::wakeCreditWaiters() {
    std::vector<std::shared_ptr<Stream>> readStreams;
    {
        veltro::os::MutexLock lock(streamsMutex);
        for (const auto& [name, stream] : streams) {
            if (stream->type == STREAM_READ) readStreams.push_back(stream);
        }
    }
    for (const auto& stream : readStreams) wakeCreditWaiter(*stream);
}

void Agent::wakeCreditWaiter(Stream& stream) {
    // Under the wait's lock, so that a waiter between its look and its wait
    // cannot miss the wake-up.
    veltro::os::MutexLock lock(stream.creditMutex);
    stream.creditCv.notify_all();
}

void Agent::writeLastNotifications(Stream& stream) {
    // What the tear-down queued ("ChannelDown") reaches the clients, each
    // write within its own bound, as long as writes succeed and for at most
    // kLastNotificationsMs in all.
    std::deque<Stream::Pending> last;
    {
        veltro::os::MutexLock lock(stream.mutex);
        last.swap(stream.pending);
        stream.pendingBytes = 0;
    }
    const uint64_t start = veltro::os::tickCount64();
    std::size_t written = 0;
    for (Stream::Pending& payload : last) {
        if (veltro::os::tickCount64() - start >= kLastNotificationsMs) break;
        const std::string_view bytes = payload.bytes();
        uint32_t length = static_cast<uint32_t>(bytes.size());
        if (!stream.ptrShm->WriteData(bytes.data(), length)) {
            AGENT_LOG_BARE(LOG_INFO, "Bytes not delivered in stream: " << stream.name
                                                                       << ", those bytes will not be written again.");
            break;
        }
        stream.counters.countOut(bytes.size());
        ++written;
    }
    // Not written in the time left, or after a write the region refused.
    for (; written < last.size(); ++written) stream.counters.countDrop(DropReason::Stopping);
}

void Agent::Stream::onNewMessageReceived(std::string message, SharedMemoryI* /*source*/) {
    if (!processing.load() || agent == nullptr || agent->terminating.load() || message.empty()) return;
    const bool logCollection = name.find("LogCollection") != std::string::npos;
    VCMessage route;
    route.setType(CTL_S_ROUTE);
    route.setStreamName(name);
    route.setStreamType(static_cast<uint32_t>(type));
    route.setStreamSize(size);
    route.setRouteData(message.data(), static_cast<uint32_t>(message.size()));
    counters.countIn(message.size());
    // Only a connected channel carries it to a peer that knows the stream;
    // before the handshake or after the channel went down it is dropped here,
    // counted, instead of disappearing in the channel. Under flow control it
    // first waits for room at the peer: meanwhile the region is not read, so
    // the client's next writes fill the region (several to a batch) and then
    // wait.
    agent->settleDelivery(*this);
    if (!agent->connected.load()) {
        counters.countDrop(DropReason::ChannelDown);
    } else if (!agent->takeCredit(*this, message.size())) {
        counters.countDrop(processing.load() && !agent->terminating.load() ? DropReason::ChannelDown
                                                                          : DropReason::Stopping);
    } else if (agent->SendMessageToChannel(route, logCollection)) {
        counters.countOut(message.size());
    } else {
        counters.countDrop(DropReason::ChannelDown);
    }
}

}  // namespace VirtualChannelAgent
