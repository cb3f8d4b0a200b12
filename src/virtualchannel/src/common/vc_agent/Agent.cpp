// Construction and tear-down of the agent, its stream table and its client
// registry.
#include <algorithm>
#include <iomanip>
#include <sstream>

#include "src/contracts/StreamKinds.h"
#include "AgentLog.h"
#include "StatsPublisher.h"
#include "src/SharedMemory/src/SharedMemoryBroadcast.h"
#include "VirtualChannelAgent.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Process.h"

namespace VirtualChannelAgent {

int32_t directionFromValue(uint32_t value) {
    return value == STREAM_READ ? STREAM_READ : value == STREAM_WRITE ? STREAM_WRITE : STREAM_NONE;
}

int32_t oppositeDirection(uint32_t value) {
    return value == STREAM_READ ? STREAM_WRITE : value == STREAM_WRITE ? STREAM_READ : STREAM_NONE;
}

const char* directionName(uint32_t value) {
    return value == STREAM_READ ? "READ" : value == STREAM_WRITE ? "WRITE" : "";
}

std::string loggedText(std::string_view text) {
    if (text.size() <= kMaxLoggedOutsideText) return std::string(text);
    return std::string(text.substr(0, kMaxLoggedOutsideText)) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool isPrintableText(std::string_view text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

std::string Agent::infoOutputStreamName() {
    return veltro::names::infoOutputRegionName(ZEDUzirevizuVovuvi::VDIClientInfo::getInstance()->getClientName());
}

std::string Agent::infoInputRegionName() {
    return veltro::names::infoInputRegionName(ZEDUzirevizuVovuvi::VDIClientInfo::getInstance()->getClientName());
}

bool Agent::isInfoRegionName(const std::string& name) {
    // Whatever comes before the ending: the agents of other client types may
    // run in the same session, each with its own INFO regions.
    for (std::string_view suffix :
         {veltro::names::kInfoOutputSuffix, veltro::names::kInfoInputSuffix, std::string_view(kStatsRegionSuffix)}) {
        // "_" and the suffix, in any letter case.
        if (name.size() <= suffix.size() || name[name.size() - suffix.size() - 1] != '_') continue;
        if (veltro::names::sameObjectName(std::string_view(name).substr(name.size() - suffix.size()), suffix))
            return true;
    }
    return false;
}

Agent::Agent(VeltroVirtualChannel::VirtualChannel* newChannel, const std::string& name, const AgentBounds& limits)
    : logPrefix(name + " - "), bounds(limits), peerLog(limits.peerLogFreeLines) {
    AGENT_LOG(LOG_DEBUG, "Virtual Channel Agent created (PRINT_MESSAGES: " << "disabled" << ")");
    // Streams are bounded by the handles too, so that those the peer makes
    // never use up what the clients' own streams and the process need.
    const uint64_t handles = bounds.handles != 0 ? bounds.handles : veltro::os::raiseHandleLimit();
    if (handles != 0) {
        const uint64_t forStreams = handles > kHandlesKeptForTheProcess ? handles - kHandlesKeptForTheProcess : 0;
        maxStreams = static_cast<std::size_t>(std::min<uint64_t>(kMaxStreams, forStreams / kHandlesPerStream));
    }
    maxPeerStreams = maxStreams * 3 / 4;
    AGENT_LOG(LOG_INFO, "Handles: " << handles << ", streams: at most " << maxStreams << ", of them made by the peer: "
                                    << maxPeerStreams);
    supportedStreams.clear();
    for (std::string_view kind : veltro::streams::kKinds) supportedStreams.emplace(kind);
    // A channel given here is loaded already; without one the host loads it.
    if (newChannel != nullptr) channelLibrary.loaded(nullptr);
    SetVirtualChannel(newChannel);

    // Before the INFO regions, so that a client that finds them finds the
    // channel's state too.
    statsPublisher = std::make_unique<StatsPublisher>(
        statsRegionName(ZEDUzirevizuVovuvi::VDIClientInfo::getInstance()->getClientName()),
        [this] { return statisticsText(); });

    std::shared_ptr<Stream> infoOutput;
    {
        veltro::os::MutexLock lock(streamsMutex);
        infoOutput = CreateInternalStream(infoOutputStreamName(), STREAM_WRITE, kInfoRegionSize, true);
        if (infoOutput) streams[infoOutput->name] = infoOutput;
    }
    if (infoOutput) StartStreamProcessor(infoOutput, false);

    infoSharedMemory = CreateInternalSharedMemory(infoInputRegionName(), STREAM_READ, kInfoRegionSize);
    // Clients take turns writing requests here: each is run once, whoever
    // writes next, a client that resets the message id as it attaches too.
    if (auto* requests = dynamic_cast<SharedMemoryBroadcast*>(infoSharedMemory.get())) requests->TakeEachMessageOnce();
    if (infoSharedMemory) {
        infoSharedMemory->subscribeObserver(static_cast<SharedMemoryObserverI*>(this));
    } else {
        AGENT_LOG(LOG_ERROR, "infoSharedMemory create failed");
    }
    notifyCurrentProcessId();
}

Agent::~Agent() {
    // The publisher itself goes with the members, once no callback of the
    // channel can tell it the channel's state any more.
    statsPublisher->stop();
    terminating.store(true);
    // Nothing that clients write from now on is carried.
    publishChannelState();
    AGENT_LOG(LOG_DEBUG, "Destroying Virtual Channel Agent");
    if (infoSharedMemory) infoSharedMemory->unsubscribeObserver(static_cast<SharedMemoryObserverI*>(this));
    if (connected.load()) requestDisconnect();
    stopStreams();
    SetVirtualChannel(nullptr);
    // No callback of the channel runs any more. One that raced with the start
    // of this destruction may still have connected; stop what it started.
    stopConnectionThreads();
    peerLog.reportLeftOut();
    AGENT_LOG(LOG_DEBUG, "Finished releasing resources");
}

void Agent::stopStreams() {
    veltro::os::MutexLock lock(streamsMutex);
    AGENT_LOG(LOG_DEBUG, "Signal processing threads to stop");
    // Every stream is told first and joined afterwards, so that the writers'
    // bounded region waits run side by side instead of one after another.
    std::vector<std::thread> writers;
    for (auto& [name, stream] : streams) {
        veltro::os::MutexLock streamLock(stream->mutex);
        stream->processing.store(false);
        stream->cv.notify_all();
        wakeCreditWaiter(*stream);
        if (stream->thread.joinable()) writers.push_back(std::move(stream->thread));
    }
    for (auto& [name, stream] : streams) {
        if (stream->ptrShm) stream->ptrShm->unsubscribeAllObservers();
    }
    for (std::thread& writer : writers) writer.join();
}

HvdClientInfoManager* Agent::getHvdClientInfoManager() {
    // One registry for the process, made on first use and kept until the
    // process ends.
    static veltro::os::Mutex creation;
    static std::atomic<HvdClientInfoManager*> processRegistry{nullptr};
    veltro::os::MutexLock lock(creation);
    if (processRegistry.load() == nullptr) processRegistry.store(new HvdClientInfoManager());
    clientRegistry.store(processRegistry.load());
    return clientRegistry.load();
}

std::shared_ptr<Agent::Stream> Agent::findStream(const std::string& name) {
    veltro::os::MutexLock lock(streamsMutex);
    auto it = streams.find(name);
    return it != streams.end() ? it->second : nullptr;
}

std::size_t Agent::streamCount() {
    veltro::os::MutexLock lock(streamsMutex);
    return streams.size();
}

std::string Agent::getPeerVersion() {
    veltro::os::MutexLock lock(peerMutex);
    return peerVersion;
}

std::string Agent::supportedStreamsText() const { return VCMessage::joinStreamNames(supportedStreams); }

void Agent::LogBinaryData(const uint8_t* bytes, uint32_t length) {
    std::ostringstream text;
    text << std::hex;
    uint32_t shown = length < 128 ? length : 128;
    for (uint32_t i = 0; bytes != nullptr && i < shown; ++i) text << static_cast<unsigned>(bytes[i]) << ' ';
    AGENT_LOG_BARE(LOG_DEBUG, "HEX DATA ( " << length << " bytes  ): " << text.str());
}

}  // namespace VirtualChannelAgent
