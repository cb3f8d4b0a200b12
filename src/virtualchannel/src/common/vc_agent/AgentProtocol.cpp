// The control protocol with the peer agent: the receive dispatcher, the
// symmetric handshake and the connection state.
#include <algorithm>

#include "AgentLog.h"
#include "src/contracts/InfoRequests.h"
#include "VirtualChannelAgent.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "veltro/os/Process.h"

namespace VirtualChannelAgent {

namespace {
// The handlers for create, created, route, credit and error use this before they read the name,
// type or size. All three must be present, even where a handler needs only the name.
bool hasStreamDetails(const VCMessage& message) {
    return message.hasStreamName() && message.hasStreamType() && message.hasStreamSize();
}
}  // namespace

void Agent::OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) {
    PeerCause cause(peerLog);
    AGENT_LOG(LOG_TRACE, "OnVirtualChannelReceiveData(" << static_cast<const void*>(data) << "," << size << ")");
    if (data == nullptr) {
        AGENT_LOG(LOG_ERROR, "NULL message received. Probably pre-MRT7320 protocol on the other side [DE18836]");
        return;
    }
    // One largest message from end to end: nothing longer is parsed.
    if (size > VC_MAX_MESSAGE_SIZE) {
        AGENT_LOG(LOG_ERROR, "Message of " << size << " bytes dropped, longer than the largest message ("
                                           << VC_MAX_MESSAGE_SIZE << " bytes)");
        return;
    }
    VCMessage message;
    message.parseFromArray(data, size);
    // The valid mark decides, not the parse result: a message whose header
    // verified keeps the blocks read before a broken one.
    if (!message.isValid()) {
        AGENT_LOG(LOG_ERROR, "Message broken and cannot be processed");
        LogBinaryData(data, size);
        return;
    }
    const uint8_t code = message.getType();
    if (!message.hasKnownType()) {
        AGENT_LOG(LOG_ERROR, "Message is not supported, type: " << static_cast<unsigned>(code));
        VCMessage answer;
        answer.setType(CTL_MESSAGE_TYPE_NOTSUPPORTED);
        answer.setUnsupportedMessageType(code);
        SendMessageToChannel(answer, false);
        return;
    }

    // An agent that is being destroyed takes part in no handshake: an answer
    // would leave the peer connected to an agent that is going away.
    if (terminating.load() && (code == CTL_CONNECT || code == CTL_CONNECT_READY || code == CTL_CONNECTED)) {
        AGENT_LOG(LOG_DEBUG, "Agent is terminating. Handshake message ignored, type: " << static_cast<unsigned>(code));
        return;
    }

    switch (code) {
    case CTL_NOOP:
        AGENT_LOG(LOG_DEBUG, "Received CTL_NOOP");
        break;
    case CTL_MESSAGE_TYPE_NOTSUPPORTED:
        AGENT_LOG(LOG_DEBUG, "Received CTL_MESSAGE_TYPE_NOTSUPPORTED");
        if (message.hasUnsupportedMessageType()) {
            AGENT_LOG(LOG_DEBUG, "Message type not supported by peer, type: "
                                     << static_cast<unsigned>(message.getUnsupportedMessageType()));
        }
        break;
    case CTL_CONNECT:
        AGENT_LOG(LOG_DEBUG, "Received CTL_CONNECT. Reply with CTL_CONNECT_READY and supported stream list");
        sendConnectReply(CTL_CONNECT_READY);
        break;
    case CTL_CONNECT_READY:
    case CTL_CONNECTED:
        if (code == CTL_CONNECT_READY) {
            AGENT_LOG(LOG_DEBUG, "Received CTL_CONNECT_READY and peer supported streams list");
        } else {
            AGENT_LOG(LOG_DEBUG, "Received CTL_CONNECTED and peer supported streams info");
        }
        takePeerDetails(message);
        if (code == CTL_CONNECT_READY) {
            AGENT_LOG(LOG_DEBUG, "reply with CTL_CONNECTED and supported streams list");
            sendConnectReply(CTL_CONNECTED);
        }
        break;
    case CTL_DISCONNECT:
        AGENT_LOG(LOG_DEBUG, "Received CTL_DISCONNECT");
        setDisconnected();
        break;
    case CTL_S_CREATE:
        onStreamCreate(message);
        break;
    case CTL_S_CREATED:
        onStreamCreated(message);
        break;
    case CTL_S_ROUTE:
        onRoute(message);
        break;
    case CTL_S_CREDIT:
        onCredit(message);
        break;
    case CTL_S_ERROR:
        if (hasStreamDetails(message)) {
            // The name is the peer's: shown only when it could be a stream.
            const std::string name = message.getStreamName();
            if (isValidRegionName(name)) {
                AGENT_LOG(LOG_ERROR, "Remote agent communicated an error in " << name);
            } else {
                AGENT_LOG(LOG_ERROR, "Remote agent communicated an error in a stream whose name of "
                                         << name.size() << " bytes is not a stream name");
            }
        } else {
            AGENT_LOG(LOG_ERROR, "Remote agent communicated a Stream related error, without specifying the Stream");
        }
        break;
    case CTL_LOGFLUSH:
        AGENT_LOG(LOG_DEBUG, "Received CTL_LOGFLUSH.");
        VirtualChannelLogger_flush();
        break;
    default:
        AGENT_LOG(LOG_WARNING, "Unknown ctrlOp code received '" << static_cast<unsigned>(code) << "'");
        break;
    }
}

// The peer has a stream and wants its counterpart here. A stream already in the table is confirmed
// with CTL_S_CREATED and started; otherwise one is made with the peer's size and the mirrored
// direction.
void Agent::onStreamCreate(const VCMessage& message) {
    if (!hasStreamDetails(message)) {
        AGENT_LOG(LOG_ERROR, "CTL_S_CREATE without stream details. Broken protocol!");
        return;
    }
    const std::string name = message.getStreamName();
    // refuseStreamName returns true for a name that must not be used, so the handlers leave on
    // true. It comes before the name is logged or looked up.
    if (refuseStreamName(name, "CTL_S_CREATE")) {
        AGENT_LOG(LOG_ERROR, "Failed to Create Stream.");
        return;
    }
    AGENT_LOG(LOG_DEBUG, "Received CTL_S_CREATE - " << name);
    if (auto stream = findStream(name)) {
        AGENT_LOG(LOG_DEBUG, "Opposite Stream exists locally. Confirm to remote agent, and start processing it.");
        // The confirmation carries the type and size of the local stream, not the values the peer
        // sent.
        SendMessageToChannelAboutStream(CTL_S_CREATED, stream->name, static_cast<uint32_t>(stream->type),
                                        stream->size);
        StartStreamProcessor(stream, true);
        return;
    }
    AGENT_LOG(LOG_DEBUG,
              "Opposite Stream does not exist locally. Re-Create, Confirm to remote agent, and start processing it.");
    const int32_t direction = directionFromValue(message.getStreamType());
    // Stays false when the type is neither STREAM_WRITE nor STREAM_READ, so an unknown direction
    // ends in the error below and makes no stream.
    bool made = false;
    // Directions are seen from each side: what the peer announces as STREAM_WRITE is opened here
    // as STREAM_READ, and the other way round on the next line.
    if (direction == STREAM_WRITE) made = createOrOpenStream(name, message.getStreamSize(), STREAM_READ, true);
    if (direction == STREAM_READ) made = createOrOpenStream(name, message.getStreamSize(), STREAM_WRITE, true);
    if (!made) AGENT_LOG(LOG_ERROR, "Failed to Create Stream.");
}

// The peer confirms that its end of a stream exists, so processing can start here. Nothing is
// created on this path: a name missing from the table is reported back with CTL_S_ERROR.
void Agent::onStreamCreated(const VCMessage& message) {
    if (!hasStreamDetails(message)) {
        AGENT_LOG(LOG_ERROR, "Stream details not provided. Broken protocol!");
        return;
    }
    const std::string name = message.getStreamName();
    if (refuseStreamName(name, "CTL_S_CREATED")) return;
    AGENT_LOG(LOG_DEBUG, "Received CTL_S_CREATED: " << name);
    if (auto stream = findStream(name)) {
        AGENT_LOG(LOG_DEBUG, "Stream exists locally. Start processing it.");
        StartStreamProcessor(stream, true);
    } else {
        AGENT_LOG(LOG_ERROR, "Stream '" << name << "' doesn't exist locally.");
        sendStreamError(name, message.getStreamType(), message.getStreamSize());
    }
}

// Hands a payload from the peer to the local stream it names. A missing stream is made on the way,
// so a payload may arrive before any CTL_S_CREATE. Drops are counted on the stream where one is
// known, otherwise on the agent's routesDropped.
void Agent::onRoute(const VCMessage& message) {
    AGENT_LOG(LOG_TRACE, "Received CTL_S_ROUTE");
    if (!hasStreamDetails(message)) {
        AGENT_LOG(LOG_ERROR, "Message routing not possible - destination not specified");
        counters.routesDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::string name = message.getStreamName();
    // Only a WRITE stream takes the peer's payloads: the INFO output
    // stream and a READ stream are the clients' voice, never the peer's.
    if (refuseStreamName(name, "CTL_S_ROUTE")) {
        counters.routesDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::shared_ptr<const VCDataBlock> route = message.getRouteBlock();
    const uint8_t* payload = nullptr;
    // A message without a route block gets length 0 and so ends at the check for an invalid route
    // message below.
    const uint32_t length = route ? route->getPayload(&payload) : 0;
    auto stream = findStream(name);
    if (length > VC_MAX_ROUTE_DATA_SIZE) {
        AGENT_LOG(LOG_ERROR, "Route data of " << length << " bytes dropped, longer than the largest message ("
                                              << VC_MAX_ROUTE_DATA_SIZE << " bytes), stream: " << name);
        if (stream) {
            stream->counters.countDrop(DropReason::TooLarge);
        } else {
            counters.routesDropped.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    // For example, a local STREAM_READ stream carries what clients write towards the peer; a
    // payload for it would run against its direction, so it is counted as NoReader and goes
    // nowhere.
    if (stream && stream->type != STREAM_WRITE) {
        AGENT_LOG(LOG_ERROR, "CTL_S_ROUTE refused: the agent reads stream " << name << ", the peer cannot write it");
        stream->counters.countDrop(DropReason::NoReader);
        return;
    }
    if (!stream) {
        AGENT_LOG(LOG_DEBUG, "Received CTL_S_ROUTE, there was no receiveing stream found, so recreating it.");
        // The direction is fixed to STREAM_WRITE and the type in the message is not consulted,
        // because a routed payload can only go to a stream that the agent writes. The size does
        // come from the message.
        if (!createOrOpenStream(name, message.getStreamSize(), STREAM_WRITE, true)) {
            AGENT_LOG(LOG_ERROR, "Stream not found, and could no be recreated!.");
            counters.routesDropped.fetch_add(1, std::memory_order_relaxed);
            sendStreamError(name, message.getStreamType(), message.getStreamSize());
            return;
        }
        // createOrOpenStream reports only success, so the stream has to be looked up. The lookup
        // may still come back empty, and then the payload is dropped and counted.
        stream = findStream(name);
        if (!stream) {
            counters.routesDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (length == 0 || payload == nullptr) {
        AGENT_LOG(LOG_ERROR, "Route msssage is invalid.");
        return;
    }
    // The shared block itself is passed on, not the payload pointer, which was needed only for the
    // null check. After the move, route must not be used here.
    ProcessRoutableMessage(stream, std::move(route));
}

// The peer gives back room for a stream, which lets this side send more on it. The amounts are
// additions to the room left, not new totals.
void Agent::onCredit(const VCMessage& message) {
    uint32_t messages = 0;
    uint32_t bytes = 0;
    if (!hasStreamDetails(message) || !message.getCredit(messages, bytes)) {
        AGENT_LOG(LOG_ERROR, "CTL_S_CREDIT without stream details or room. Broken protocol!");
        return;
    }
    const std::string name = message.getStreamName();
    if (refuseStreamName(name, "CTL_S_CREDIT")) return;
    // Without an announcement in the handshake there is no room to keep account of, so a credit
    // has nothing to add to.
    if (!peerFlowControl.load()) {
        AGENT_LOG(LOG_DEBUG, "CTL_S_CREDIT ignored: the peer did not announce flow control, stream: " << name);
        return;
    }
    auto stream = findStream(name);
    // Room matters only for STREAM_READ streams, whose messages come from the clients and go out
    // to the peer.
    if (!stream || stream->type != STREAM_READ) {
        AGENT_LOG(LOG_DEBUG, "CTL_S_CREDIT ignored: no stream " << name << " that this side writes to the peer");
        return;
    }
    {
        veltro::os::MutexLock lock(stream->creditMutex);
        // Room of an earlier handshake is not this one's: every stream's room
        // started afresh with the handshake.
        if (stream->credit.epoch != creditEpoch.load()) return;
        // A peer may give back no more than it could hold; more would only
        // let this side send more than the peer said it keeps.
        constexpr int64_t kMostRoom = int64_t{1} << 40;
        // With room for 10 messages left, a credit of 5 makes 15. Messages and bytes are added
        // separately and each stops at 2^40, so repeated credits cannot make the sums grow without
        // limit.
        stream->credit.messages = std::min<int64_t>(stream->credit.messages + messages, kMostRoom);
        stream->credit.bytes = std::min<int64_t>(stream->credit.bytes + bytes, kMostRoom);
    }
    // Notified after creditMutex is released, so that a woken sender does not at once block on it
    // again.
    stream->creditCv.notify_all();
}

// Takes over the flow control offered in the handshake, or turns it off. Room for 0 messages or 0
// bytes would never let a message through, so an offer of 64 messages and 0 bytes is handled like
// no offer.
void Agent::takePeerCredit(const VCMessage& message) {
    uint32_t messages = 0;
    uint32_t bytes = 0;
    bool announced = message.getCredit(messages, bytes);
    if (announced && (messages == 0 || bytes == 0)) {
        AGENT_LOG(LOG_ERROR, "Peer flow control with room for " << messages << " messages and " << bytes
                                                                << " bytes refused; streams go without it");
        announced = false;
    }
    // The two amounts are stored before the flag, and the epoch is raised last: code that sees the
    // new epoch also finds the new amounts. When nothing was announced, both amounts are 0.
    peerCreditMessages.store(announced ? messages : 0);
    peerCreditBytes.store(announced ? bytes : 0);
    peerFlowControl.store(announced);
    creditEpoch.fetch_add(1);
    if (announced) {
        AGENT_LOG(LOG_DEBUG, "Peer keeps room for " << messages << " messages and " << bytes
                                                   << " bytes per stream: flow control on");
    } else {
        AGENT_LOG(LOG_DEBUG, "Peer did not announce flow control");
    }
    // Senders that wait for room were counting on the epoch that has just ended. They must look
    // again, because onCredit ignores credits for a stream whose epoch is out of date.
    wakeCreditWaiters();
}

// Builds the answer for both CTL_CONNECT_READY and CTL_CONNECTED, so each side learns the other's
// stream list, version and room whichever of them began the handshake.
void Agent::sendConnectReply(uint8_t code) {
    VCMessage answer;
    answer.setType(code);
    const std::string list = supportedStreamsText();
    if (!list.empty()) {
        // An empty list is left out of the message. The receiver then marks the peer's list as
        // unknown and does not report all its own streams as invalid.
        answer.setSupportedStreams(list);
    } else {
        AGENT_LOG(LOG_INFO, "stream list is empty.");
    }
    answer.setVersion(kAgentVersion);
    // Announces flow control: the room kept for each stream the peer writes.
    answer.setCredit(kCreditMessages, kCreditBytes);
    // Checked under the channel lock that the destruction's CTL_DISCONNECT
    // also takes: a reply goes out before it or not at all.
    veltro::os::MutexLock lock(channelMutex);
    if (terminating.load()) {
        AGENT_LOG(LOG_DEBUG, "Agent is terminating. Handshake message ignored, type: " << static_cast<unsigned>(code));
        return;
    }
    SendMessageToChannel(answer, false);
}

// Stores what the peer said about itself and completes the connection. The order matters: version
// and room must be in place before setConnected, which publishes the version and announces
// streams, while the stream list comes after it, because notifyInvalidStreams does nothing until
// connected is set.
void Agent::takePeerDetails(const VCMessage& message) {
    // The peer's texts are checked before they are stored, logged or
    // published: the version reaches the clients and the statistics.
    bool hasVersion = message.hasVersion();
    std::string version = hasVersion ? message.getVersion() : std::string();
    if (hasVersion && !isPrintableText(version, kMaxPeerVersionLength)) {
        AGENT_LOG(LOG_ERROR, "Peer virtual channel version of " << version.size() << " bytes refused (1 to "
                                                                  << kMaxPeerVersionLength
                                                                  << " printable ASCII characters)");
        // A refused version counts as none and does not stop the handshake. With the empty text,
        // notifyChannelVersion tells the clients nothing.
        hasVersion = false;
        version.clear();
    }
    {
        veltro::os::MutexLock lock(peerMutex);
        // Stored even when empty, so that the version from an earlier handshake does not outlive
        // it.
        peerVersion = version;
    }
    if (hasVersion) {
        AGENT_LOG(LOG_DEBUG, "Receive peer virtual channel version: " << version);
    } else {
        AGENT_LOG(LOG_DEBUG, "No peer virtual channel version");
    }
    takePeerCredit(message);
    setConnected();
    std::string list = message.hasSupportedStreams() ? message.getSupportedStreams() : std::string();
    if (!list.empty() && !isPrintableText(list, kMaxPeerStreamListLength)) {
        AGENT_LOG(LOG_ERROR, "Peer supported streams of " << list.size() << " bytes refused (1 to "
                                                          << kMaxPeerStreamListLength
                                                          << " printable ASCII characters)");
        list.clear();
    }
    if (!list.empty()) {
        AGENT_LOG(LOG_DEBUG, "Receive Peer Supported Streams:" << list);
        {
            // Held only for the assignment, because notifyInvalidStreams below takes peerMutex
            // again through getInvalidStreams.
            veltro::os::MutexLock lock(peerMutex);
            peerSupportedStreams = VCMessage::splitStreamNames(list);
        }
        // Set after the list is stored and before the notification, which returns early while the
        // flag is false. If this side supports A and B and the peer listed only A, the clients are
        // sent "B-".
        peerStreamListKnown.store(true);
        notifyInvalidStreams();
    } else {
        // The names from an earlier handshake stay in peerSupportedStreams; this flag is what
        // keeps notifyInvalidStreams from comparing against them.
        peerStreamListKnown.store(false);
        AGENT_LOG(LOG_DEBUG, "Receive Peer Supported Streams is empty");
    }
}

// Answers a message about a stream that could not be served. The type is turned round to this
// side's view, while the size goes back as it was received.
void Agent::sendStreamError(const std::string& name, uint32_t receivedType, uint32_t receivedSize) {
    SendMessageToChannelAboutStream(CTL_S_ERROR, name, static_cast<uint32_t>(oppositeDirection(receivedType)),
                                    receivedSize);
}

void Agent::OnVirtualChannelAvailabilityChange(bool available) {
    PeerCause cause(peerLog);
    peerLog.reportLeftOut();
    AGENT_LOG(LOG_DEBUG, "OnVirtualChannelAvailabilityChange: " << (available ? "available " : "not available "));
    if (available == channelAvailable.load()) AGENT_LOG(LOG_WARNING, "Availability didn't actually change");
    if (available) {
        if (!connected.load() && !terminating.load()) {
            AGENT_LOG(LOG_DEBUG, "Check if remote side is able to talk to us");
            requestConnect();
        }
    } else {
        AGENT_LOG(LOG_WARNING, "Virtual Channel is not available");
        setDisconnected();
    }
    channelAvailable.store(available);
}

void Agent::OnVirtualChannelShutdown() {
    PeerCause cause(peerLog);
    AGENT_LOG(LOG_WARNING, "Virtual Channel shutting down");
    if (connected.load()) {
        AGENT_LOG(LOG_WARNING, "setting disconnect");
        setDisconnected();
    }
}

// Replaces the channel; null only detaches the current one. The previous channel is no longer
// observed but is not deleted here.
void Agent::SetVirtualChannel(VeltroVirtualChannel::VirtualChannel* newChannel) {
    AGENT_LOG(LOG_DEBUG, "SetVirtualChannel( " << static_cast<const void*>(newChannel) << " )");
    // Held for the whole switch, so that two switches cannot mix their RemoveObserver and
    // AddObserver calls and leave the agent observing a channel it no longer uses.
    veltro::os::MutexLock switching(channelSwitchMutex);
    VeltroVirtualChannel::VirtualChannel* previous = nullptr;
    {
        // Covers only the exchange of the pointer. The observer calls run without channelMutex,
        // because a notification that leads to sendConnectReply needs that lock.
        veltro::os::MutexLock lock(channelMutex);
        previous = channel;
        channel = newChannel;
    }
    if (previous != nullptr) {
        AGENT_LOG(LOG_DEBUG, "Stop observing underline channel: " << static_cast<const void*>(previous));
        previous->RemoveObserver(this);
    }
    if (newChannel != nullptr) {
        AGENT_LOG(LOG_DEBUG, "Start observing underline channel: " << static_cast<const void*>(newChannel));
        newChannel->AddObserver(this);
    }
}

// Opens the handshake. The message carries no details; those travel in the two replies.
void Agent::requestConnect() {
    AGENT_LOG(LOG_INFO, "requestConnect()");
    VCMessage message;
    message.setType(CTL_CONNECT);
    SendMessageToChannel(message, false);
}

void Agent::requestDisconnect() {
    AGENT_LOG(LOG_INFO, "requestDisconnect()");
    VCMessage message;
    message.setType(CTL_DISCONNECT);
    // Sent before the local state is dropped, so the peer learns of the end from the message and
    // runs its own setDisconnected.
    SendMessageToChannel(message, false);
    setDisconnected();
}

// Flushes the logs at both ends: the peer's through the message, this side's directly.
void Agent::sendFlushLogs() {
    AGENT_LOG(LOG_INFO, "sendFlushLogs()");
    VCMessage message;
    message.setType(CTL_LOGFLUSH);
    SendMessageToChannel(message, false);
    VirtualChannelLogger_flush();
}

void Agent::setConnected() {
    AGENT_LOG(LOG_INFO, "Virtual Channel Agents are connected");
    notifyCurrentProcessId();
    notifyChannelVersion();
    AGENT_LOG(LOG_DEBUG, "Agents are connected: " << (connected.load() ? 1 : 0)
                                                  << " ,Agents were previously connected: "
                                                  << (previouslyConnected.load() ? 1 : 0));
    if (previouslyConnected.load() || channelUpPending.load()) {
        notifyInfoS(ZEDUzirevizuVovuvi::MessageBuilder().append(std::string(veltro::info::kChannelUp)).msg());
        channelUpPending.store(false);
    }
    if (connected.load() || previouslyConnected.load()) {
        // Announced from a copy of the table, and only queued: the sender
        // thread paces the announcements, so a handshake holds up nothing.
        std::vector<std::shared_ptr<Stream>> announced;
        {
            veltro::os::MutexLock lock(streamsMutex);
            const std::string infoOutput = infoOutputStreamName();
            for (const auto& [name, stream] : streams) {
                if (name != infoOutput) announced.push_back(stream);
            }
        }
        for (const auto& stream : announced) {
            AGENT_LOG(LOG_DEBUG, "Tell the Agent on the other side to reconnect to this stream: " << stream->name);
            SendMessageToChannelAboutStream(CTL_S_CREATE, stream->name, static_cast<uint32_t>(stream->type),
                                            stream->size);
        }
        previouslyConnected.store(false);
    }
    if (!connected.load()) {
        AGENT_LOG(LOG_INFO, "Virtual Channel Agents is loaded by process id: " << veltro::os::currentProcessId());
        veltro::os::MutexLock threads(threadsMutex);
        // A destruction that has begun has stopped (or will stop) these
        // threads for good: start nothing behind its back.
        if (terminating.load()) return;
        if (aboutStreamThread.joinable()) aboutStreamThread.join();
        if (checkerThread.joinable()) checkerThread.join();
        connected.store(true);
        counters.connects.fetch_add(1, std::memory_order_relaxed);
        counters.connectedSinceMs.store(unixTimeMs(), std::memory_order_relaxed);
        aboutStreamThread = std::thread(&Agent::SendMessageToChannelAboutStreamThread, this);
        checkerRunning.store(true);
        checkerThread = std::thread(&Agent::CheckStreamStatesThread, this);
    }
    publishChannelState();
}

void Agent::setDisconnected() {
    AGENT_LOG(LOG_INFO, "Virtual Channel Agents are disconnected");
    stopConnectionThreads();
    publishChannelState();
    // Messages that wait for room at the peer are dropped now, counted.
    wakeCreditWaiters();
    notifyInfoS(ZEDUzirevizuVovuvi::MessageBuilder().append(std::string(veltro::info::kChannelDown)).msg());
    VirtualChannelLogger_flushBufferIfAllowed();
}

// Stops the sender and checker threads and waits for them. Neither thread may call this, since it
// would be joining itself. Further calls do no harm: the counters change only on a real disconnect
// and joinable guards the joins.
void Agent::stopConnectionThreads() {
    // The whole stop runs under threadsMutex, like the start in setConnected:
    // a start that ran between clearing the flags and the joins would set
    // them again and leave a thread that is never told to stop.
    veltro::os::MutexLock threads(threadsMutex);
    {
        // Cleared and woken under the lock with which the sender tests its
        // condition, so that it cannot miss the wake-up.
        veltro::os::MutexLock lock(aboutStreamMutex);
        // The exchange lets only the call that turns connected from true to false count a
        // disconnect. previouslyConnected then makes the next setConnected announce the streams
        // again.
        if (connected.exchange(false)) {
            previouslyConnected.store(true);
            counters.disconnects.fetch_add(1, std::memory_order_relaxed);
            counters.connectedSinceMs.store(0, std::memory_order_relaxed);
        }
        aboutStreamCond.notify_all();
    }
    {
        // Changed under the lock so that a thread testing the flag under checkerMutex either sees
        // it cleared or is already waiting when the notification comes.
        veltro::os::MutexLock lock(checkerMutex);
        checkerRunning.store(false);
    }
    checkerCond.notify_all();
    // Joined after aboutStreamMutex and checkerMutex are released: a thread waking from its
    // condition variable must take its mutex again before it can end.
    if (aboutStreamThread.joinable()) aboutStreamThread.join();
    if (checkerThread.joinable()) checkerThread.join();
}

}  // namespace VirtualChannelAgent
