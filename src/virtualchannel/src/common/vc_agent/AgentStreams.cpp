// Stream set-up and supervision: creating and opening streams, announcing
// them to the peer, starting them on the peer's confirmation and re-announcing
// the ones it has not confirmed.
#include <algorithm>

#include "src/contracts/StreamKinds.h"
#include "AgentLog.h"
#include "src/contracts/InfoRequests.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/contracts/SharedNames.h"
#include "VirtualChannelAgent.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Error.h"
#include "veltro/os/Time.h"

namespace VirtualChannelAgent {

bool Agent::CreateStream(const std::string& name, uint32_t size) {
    return createOrOpenStream(name, size, STREAM_WRITE, false);
}

bool Agent::OpenStream(const std::string& name, uint32_t size) {
    return createOrOpenStream(name, size, STREAM_READ, false);
}

bool Agent::refuseStreamName(const std::string& name, std::string_view request) {
    if (!isValidRegionName(name)) {
        // Not logged: it may be long, or hold bytes that are no text.
        AGENT_LOG(LOG_ERROR, request << " refused: a name of " << name.size() << " bytes is not a stream name (1 to "
                                     << kMaxRegionNameLength
                                     << " printable ASCII characters other than '/' and '\\')");
        return true;
    }
    if (isInfoRegionName(name)) {
        AGENT_LOG(LOG_ERROR, request << " refused: an INFO region is never a stream: " << name);
        return true;
    }
    if (veltro::names::beginsWithHostObjectPrefix(name)) {
        // Mappings and events share one namespace on Windows: such a stream
        // could take the name of a host's start or shutdown event first.
        AGENT_LOG(LOG_ERROR, request << " refused: the host's object prefix never begins a stream name: " << name);
        return true;
    }
    if (StreamClaim::isClaimName(name)) {
        AGENT_LOG(LOG_ERROR, request << " refused: the name of a stream's claim is never a stream: " << name);
        return true;
    }
    return false;
}

// Whether a new stream of `name` and `size` may be made.
bool Agent::streamRequestAcceptable(const std::string& name, uint32_t size, bool byPeer) {
    // The size becomes a region's size; the number of streams (each a region
    // and its kernel objects) and the memory of all their regions together are
    // bounded.
    if (size < 1 || size > SharedMemoryLayout::kMaxDataSize) return false;
    if (streams.size() >= maxStreams || (byPeer && peerStreamCount >= maxPeerStreams)) {
        AGENT_LOG(LOG_WARNING, "The agent holds " << streams.size() << " streams, " << peerStreamCount
                                                  << " of them made by the peer; at most " << maxStreams << " and "
                                                  << maxPeerStreams << ": " << name);
        return false;
    }
    uint64_t regionBytes = size;
    for (const auto& [other, stream] : streams) {
        regionBytes += stream->size;
        // Windows names its objects without regard to letter case: two
        // streams whose names differ only in case would share one region.
        if (veltro::names::sameObjectName(other, name)) {
            AGENT_LOG(LOG_WARNING, "A stream of the same name but for letter case exists: " << other << ", not " << name);
            return false;
        }
    }
    if (regionBytes > bounds.regionBytes) {
        AGENT_LOG(LOG_WARNING, "The regions of all streams would hold " << regionBytes << " bytes, more than "
                                                                        << bounds.regionBytes << ": " << name);
        return false;
    }
    return true;
}

bool Agent::createOrOpenStream(const std::string& name, uint32_t size, int32_t direction, bool byPeer) {
    const bool forWriting = direction == STREAM_WRITE;
    if (forWriting && name == infoOutputStreamName()) {
        AGENT_LOG(LOG_DEBUG, "CreateStream for writing( " << name << " )");
        AGENT_LOG(LOG_ERROR, "It's only possible to subscribe to INFO Stream: ");
        return false;
    }
    // The name is checked before it is logged or anything is made of it.
    if (refuseStreamName(name, forWriting ? veltro::info::kCreateStream : veltro::info::kOpenStream)) {
        counters.streamsRefused.fetch_add(1, std::memory_order_relaxed);
        AGENT_LOG(LOG_ERROR, "Stream creation failed");
        return false;
    }
    if (forWriting) {
        AGENT_LOG(LOG_DEBUG, "CreateStream for writing( " << name << " )");
    } else {
        AGENT_LOG(LOG_DEBUG, "OpenStream for reading( " << name << " )");
    }
    {
        veltro::os::MutexLock lock(streamsMutex);
        std::shared_ptr<Stream> stream;
        if (auto it = streams.find(name); it != streams.end()) {
            stream = it->second;  // only announced again: direction and size stay
        } else {
            if (streamRequestAcceptable(name, size, byPeer)) {
                stream = CreateInternalStream(name, direction, size, false);
            }
            if (!stream) {
                counters.streamsRefused.fetch_add(1, std::memory_order_relaxed);
                AGENT_LOG(LOG_ERROR, "Stream creation failed");
                return false;
            }
            streams[name] = stream;
            if (byPeer) ++peerStreamCount;
        }
        AGENT_LOG(LOG_DEBUG, "Tell the Agent on the other side about this stream");
        SendMessageToChannelAboutStream(CTL_S_CREATE, stream->name, static_cast<uint32_t>(stream->type),
                                        stream->size);
    }
    if (forWriting) {
        AGENT_LOG(LOG_INFO, "CreateStream for writing: " << name);
    } else {
        AGENT_LOG(LOG_INFO, "OpenStream for reading: " << name);
    }
    return true;
}

std::string streamBaseName(const std::string& name) { return std::string(veltro::streams::baseName(name)); }

std::shared_ptr<Agent::Stream> Agent::CreateInternalStream(const std::string& name, int32_t direction, uint32_t size,
                                                           bool broadcast) {
    AGENT_LOG(LOG_DEBUG, "CreateInternalStream()");
    auto stream = std::make_shared<Stream>();
    stream->agent = this;
    stream->name = name;
    stream->type = direction;
    stream->size = size;
    stream->createdTick = veltro::os::tickCount64();
    stream->routed = !broadcast;
    stream->keepsAll.store(keepsAllByDefault(name));

    SharedMemoryKind kind = PLAIN;
    bool attachAsReader = false;
    if (broadcast) {
        AGENT_LOG(LOG_DEBUG, "CreateInternalStream() - Broadcast: " << name);
        kind = BROADCAST;
    } else if (direction == STREAM_READ) {
        AGENT_LOG(LOG_DEBUG, "CreateInternalStream() - Read: " << name);
        attachAsReader = true;
    } else {
        AGENT_LOG(LOG_DEBUG, "CreateInternalStream() - Write: " << name);
    }
    if (!broadcast) {
        // Out of reach of the agents of other client types and their peers.
        std::string holder;
        stream->claim = StreamClaim::take(ZEDUzirevizuVovuvi::VDIClientInfo::getInstance()->getClientName(), name,
                                          holder);
        if (!stream->claim) {
            if (holder.empty()) {
                AGENT_LOG(LOG_ERROR, "Stream " << name << " cannot be claimed, error: " << veltro::os::lastError());
            } else {
                AGENT_LOG(LOG_ERROR, "Stream " << name << " belongs to the agent of " << holder);
            }
            return nullptr;
        }
    }
    stream->ptrShm = createSharedMemory(kind);
    if (!stream->ptrShm) {
        AGENT_LOG(LOG_FATAL, " NULL == pStream->ptrShm");
        return nullptr;
    }
    // A stream whose region cannot be made or attached is not kept: it could
    // carry nothing, and would only hold a slot and be announced.
    if (attachAsReader ? !stream->ptrShm->Open(name, size) : !stream->ptrShm->Create(name, size)) {
        // A file system without room for the region says so here (error 8).
        AGENT_LOG(LOG_ERROR, "Failed open info stream from shared memory: " << name
                                                                            << ", error: " << veltro::os::lastError());
        return nullptr;
    }
    if (stream->ptrShm->RegionLockWasHeld()) {
        stream->counters.regionBusy.fetch_add(1, std::memory_order_relaxed);
        AGENT_LOG(LOG_WARNING, "Stream " << name << ": its region's lock is held by a client; not waited for");
    }
    return stream;
}

std::shared_ptr<SharedMemoryI> Agent::CreateInternalSharedMemory(const std::string& name, int32_t direction,
                                                                 uint32_t size) {
    AGENT_LOG(LOG_DEBUG, "CreateInternalSharedMemory()");
    std::shared_ptr<SharedMemoryI> region;
    if (direction == STREAM_READ) {
        AGENT_LOG(LOG_DEBUG, "CreateInternalSharedMemory() - Read: " << name);
        region = createSharedMemory(BROADCAST);
    } else if (direction == STREAM_WRITE) {
        AGENT_LOG(LOG_DEBUG, "CreateInternalSharedMemory() - Write: " << name);
        region = createSharedMemory(PLAIN);
    } else {
        return nullptr;
    }
    if (!region) {
        AGENT_LOG(LOG_FATAL, " NULL == ptrShm");
        return nullptr;
    }
    if (direction == STREAM_READ) {
        if (!region->Open(name, size)) AGENT_LOG(LOG_ERROR, "Failed open shared memory: " << name);
    } else if (!region->Create(name, size)) {
        AGENT_LOG(LOG_TRACE, "Failed create shared memory: " << name);
    }
    return region;
}

void Agent::StartStreamProcessor(const std::shared_ptr<Stream>& stream, bool notify) {
    AGENT_LOG(LOG_DEBUG, "StartStreamProcessor( " << stream->name << " )");
    {
        // Under the stream's lock, so that the destruction, which takes it
        // after setting `terminating`, either sees the started writer or makes
        // this start see `terminating`.
        veltro::os::MutexLock lock(stream->mutex);
        if (terminating.load()) {
            AGENT_LOG(LOG_WARNING, "Agent is terminating. Won't start processing: " << stream->name);
            return;
        }
        if (stream->processing.load()) {
            AGENT_LOG(LOG_WARNING, "Stream '" << stream->name << "' is already being processed. ");
        } else {
            stream->processing.store(true);
            if (stream->type == STREAM_READ) {
                stream->ptrShm->subscribeObserver(stream.get());
            } else if (stream->type == STREAM_WRITE) {
                stream->thread = std::thread(&Agent::WriterProcessingThread, this, stream);
            }
        }
    }
    if (!notify) return;

    const std::string base = streamBaseName(stream->name);
    bool supported = false;
    {
        veltro::os::MutexLock lock(peerMutex);
        for (const std::string& kind : peerSupportedStreams) {
            if (base.find(kind) != std::string::npos) {
                supported = true;
                break;
            }
        }
    }
    if (!supported) {
        AGENT_LOG(LOG_DEBUG, "peer do not support this stream:" << base << " Notify unsupported streams list");
        notifyInvalidStreams();
    }
    notifyInfoS(ZEDUzirevizuVovuvi::MessageBuilder()
                    .append("StreamUp")
                    .append(stream->name + " " + directionName(static_cast<uint32_t>(oppositeDirection(
                                                     static_cast<uint32_t>(stream->type)))))
                    .msg());
}

void Agent::CheckStreamStatesThread() {
    // A peer that never confirms its streams has them re-announced for ever.
    PeerCause cause(peerLog);
    AGENT_LOG(LOG_DEBUG, "CheckStreamStatesThread started.");
    veltro::os::MutexLock checker(checkerMutex);
    while (checkerRunning.load()) {
        checkerCond.wait_for(checker.native(), std::chrono::milliseconds(kCheckerPauseMs),
                             [this] { return !checkerRunning.load(); });
        if (!checkerRunning.load()) break;
        peerLog.reportLeftOut();
        const uint64_t now = veltro::os::tickCount64();
        const std::string infoOutput = infoOutputStreamName();
        veltro::os::MutexLock lock(streamsMutex);
        for (auto& [name, stream] : streams) {
            if (name == infoOutput || stream->processing.load() || now - stream->createdTick < kReannounceAfterMs) {
                continue;
            }
            AGENT_LOG(LOG_DEBUG, "retry to create stream: " << name);
            SendMessageToChannelAboutStream(CTL_S_CREATE, name, static_cast<uint32_t>(stream->type), stream->size);
            stream->createdTick = now;
        }
    }
    AGENT_LOG_BARE(LOG_DEBUG, "Finishing CheckStreamStatesThread thread/method");
}

}  // namespace VirtualChannelAgent
