// The INFO stream: notifications to the local clients and their requests.
#include <algorithm>

#include "AgentLog.h"
#include "src/contracts/InfoRequests.h"
#include "VirtualChannelAgent.h"
#include "ZEDUzirevizuVovuvi/FileUtils.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "veltro/os/Process.h"

namespace VirtualChannelAgent {

using ZEDUzirevizuVovuvi::MessageBuilder;
namespace info = veltro::info;

namespace {

// What a notification of a state tells of (the channel's state, up or down,
// is one thing); empty for the others, each of which is told every time
// ("StreamUp" answers each confirmation and request).
std::string notificationAbout(const std::string& message) {
    const std::vector<std::string> fields = ZEDUzirevizuVovuvi::MessageParser::parseMsg(message);
    if (fields.empty()) return {};
    if (fields[0] == info::kChannelUp || fields[0] == info::kChannelDown) return "channel";
    if (fields[0] == "VCProcessId" || fields[0] == "ChannelVersion" || fields[0] == "InvalidStreams") return fields[0];
    return {};
}

}  // namespace

void Agent::notifyInfoS(const std::string& message) {
    veltro::os::MutexLock info(infoMutex);
    auto stream = findStream(infoOutputStreamName());
    if (!stream) {
        AGENT_LOG(LOG_ERROR, "Cannot find INFO Stream!");
        return;
    }
    Stream::Pending notification{message, nullptr};
    notification.about = notificationAbout(message);
    notification.byPeer = PeerCause::current() != nullptr;
    bool wasEmpty = false;
    {
        veltro::os::MutexLock lock(stream->mutex);
        // The same again while the last of its kind still waits tells the
        // clients nothing new.
        const auto last = std::find_if(stream->pending.rbegin(), stream->pending.rend(),
                                       [&](const Stream::Pending& p) { return p.about == notification.about; });
        if (!notification.about.empty() && last != stream->pending.rend() && last->text == message) {
            counters.infoCoalesced.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        stream->counters.countIn(message.size());
        // The peer's share is bounded, and a full queue gives up the peer's
        // oldest before anything the clients asked for.
        const auto peers = static_cast<std::size_t>(std::count_if(
            stream->pending.begin(), stream->pending.end(), [](const Stream::Pending& p) { return p.byPeer; }));
        if (peers > 0 && (notification.byPeer ? peers >= kPeerNotificationShare : stream->pending.size() > kQueueBound)) {
            const auto oldest = std::find_if(stream->pending.begin(), stream->pending.end(),
                                             [](const Stream::Pending& p) { return p.byPeer; });
            logPendingFull(*stream);
            stream->pendingBytes -= oldest->text.size();
            stream->pending.erase(oldest);
            stream->counters.countDrop(DropReason::QueueBound);
        }
        wasEmpty = appendPending(*stream, std::move(notification));
    }
    if (wasEmpty) stream->cv.notify_all();
    AGENT_LOG(LOG_DEBUG, "INFO-S subscribers notified: '" << loggedText(message) << "'");
}

void Agent::notifyCurrentProcessId() {
    const uint32_t id = ZEDUzirevizuVovuvi::ProcessUtils::getCurrentProcessId();
    AGENT_LOG_BARE(LOG_INFO, "Current process id:" << id);
    notifyInfoS(MessageBuilder().append("VCProcessId").append(ZEDUzirevizuVovuvi::toString(uint64_t{id})).msg());
}

std::string Agent::getInvalidStreams() {
    std::string list;
    veltro::os::MutexLock lock(peerMutex);
    for (const std::string& kind : supportedStreams) {
        if (peerSupportedStreams.count(kind) == 0) list += kind + "-";
    }
    return list;
}

void Agent::notifyInvalidStreams() {
    if (!connected.load() || !peerStreamListKnown.load()) return;
    const std::string list = getInvalidStreams();
    AGENT_LOG(LOG_INFO, "notify invalid streams:" << list);
    if (!list.empty()) notifyInfoS(MessageBuilder().append("InvalidStreams").append(list).msg());
}

void Agent::notifyChannelVersion() {
    const std::string version = getPeerVersion();
    if (!version.empty()) {
        notifyInfoS(MessageBuilder().append("ChannelVersion").append(version).append(kAgentVersion).msg());
    }
}

namespace {

// A request without the fields its key needs is refused as a whole, so that
// no missing field is ever read; so is one whose text field is empty. A key
// that names no request passes, and is then ignored.
bool hasItsFields(const std::vector<std::string>& fields) {
    if (fields.empty()) return false;
    const info::Request* request = info::findRequest(fields[0]);
    if (request == nullptr) return true;
    if (fields.size() < request->fieldCount + 1) return false;
    for (std::size_t i = 0; i < request->fieldCount; ++i) {
        if (request->fields[i] == info::Field::Text && fields[i + 1].empty()) return false;
    }
    return true;
}

}  // namespace

void Agent::onNewMessageReceived(std::string message, SharedMemoryI* /*source*/) {
    AGENT_LOG(LOG_INFO, "onNewMessageReceived: " << loggedText(message));
    const std::vector<std::string> fields = ZEDUzirevizuVovuvi::MessageParser::parseMsg(message);
    if (!hasItsFields(fields)) {
        AGENT_LOG_BARE(LOG_ERROR, "Wrong message: " << loggedText(message));
        return;
    }
    const std::string& key = fields[0];
    if (key == info::kCreateStream) {
        CreateStream(fields[1], ZEDUzirevizuVovuvi::toUnsignedInt(fields[2]));
        return;
    }
    if (key == info::kOpenStream) {
        OpenStream(fields[1], ZEDUzirevizuVovuvi::toUnsignedInt(fields[2]));
        return;
    }
    if (key == info::kSetClientInfo) {
        // A process id that is not a number (or 0) would register no process
        // that can be watched, could replace a real client's entry and would
        // keep the agent from ending after its last client.
        uint32_t processId = 0;
        uint32_t clientType = 0;
        if (!ZEDUzirevizuVovuvi::toUnsignedInt(fields[1], processId) || processId == 0 ||
            !ZEDUzirevizuVovuvi::toUnsignedInt(fields[2], clientType)) {
            AGENT_LOG_BARE(LOG_ERROR, "Wrong message: " << loggedText(message));
            return;
        }
        if (HvdClientInfoManager* registry = clientRegistry.load()) registry->SetHVDClientInfo(processId, clientType);
        return;
    }
    if (key == info::kRequestProcessId) {
        notifyCurrentProcessId();
        return;
    }
    if (key == info::kFlushLog) {
        sendFlushLogs();
        return;
    }
    if (key == info::kSetLogPath) applyLogPath(fields[1]);
    if (key == info::kSetStreamDelivery) {
        setStreamDelivery(fields[1], fields[2], fields.size() > 3 ? fields[3] : std::string());
        return;
    }

    if (!connected.load()) {
        AGENT_LOG(LOG_INFO, "agent disconnected:");
        return;
    }
    if (key == info::kRequestNotifyStream) {
        auto stream = findStream(fields[1]);
        if (stream && stream->processing.load()) {
            notifyInfoS(MessageBuilder()
                            .append("StreamUp")
                            .append(stream->name + " " +
                                    directionName(static_cast<uint32_t>(
                                        oppositeDirection(static_cast<uint32_t>(stream->type)))))
                            .msg());
        }
    } else if (key == info::kRequestInvalidStreams) {
        notifyInvalidStreams();
    } else if (key == info::kRequestPeerVersion) {
        notifyChannelVersion();
    }
}

void Agent::setStreamDelivery(const std::string& name, const std::string& delivery, const std::string& process) {
    if (delivery != info::kDeliveryAll && delivery != info::kDeliveryNewest) {
        AGENT_LOG_BARE(LOG_ERROR, "SetStreamDelivery: delivery " << loggedText(delivery) << " refused (all or newest)");
        return;
    }
    auto stream = isValidRegionName(name) ? findStream(name) : nullptr;
    if (!stream || stream->type != STREAM_READ) {
        AGENT_LOG_BARE(LOG_ERROR, "SetStreamDelivery: no stream " << loggedText(name) << " that clients write");
        return;
    }
    // The choice lasts as long as the client that made it runs.
    uint32_t processId = 0;
    uint32_t startMark = 0;
    if (!process.empty()) {
        if (!ZEDUzirevizuVovuvi::toUnsignedInt(process, processId) || processId == 0 ||
            (startMark = veltro::os::processStartMark(processId)) == 0) {
            AGENT_LOG_BARE(LOG_ERROR, "SetStreamDelivery: " << loggedText(process) << " is no running process");
            return;
        }
    }
    {
        veltro::os::MutexLock lock(stream->deliveryMutex);
        stream->deliveryChoice = {true, processId, startMark, unixTimeMs()};
        stream->keepsAll.store(delivery == info::kDeliveryAll);
    }
    // A message that waits for room goes at once when it no longer must.
    wakeCreditWaiter(*stream);
    AGENT_LOG(LOG_INFO, "Stream " << name << " delivers " << (delivery == info::kDeliveryAll ? "every message" : "the newest messages"));
}

int64_t Agent::settleDelivery(Stream& stream) {
    bool ended = false;
    {
        veltro::os::MutexLock lock(stream.deliveryMutex);
        Stream::DeliveryChoice& choice = stream.deliveryChoice;
        if (!choice.chosen) return -1;
        if (choice.process == 0) return 0;
        const uint64_t now = unixTimeMs();
        if (now - choice.checkedMs < kDeliveryCheckMs) return choice.process;
        if (veltro::os::processStartMark(choice.process) == choice.startMark) {
            choice.checkedMs = now;
            return choice.process;
        }
        AGENT_LOG(LOG_INFO, "Stream " << stream.name << ": the client " << choice.process
                                      << " that chose its delivery has ended; the kind's default applies again");
        choice = {};
        stream.keepsAll.store(keepsAllByDefault(stream.name));
        ended = true;
    }
    if (ended) wakeCreditWaiter(stream);
    return -1;
}

void Agent::applyLogPath(const std::string& directory) {
    const std::string separator = ZEDUzirevizuVovuvi::FileUtils::FileSeparator();
    std::string path = directory;
    if (!ZEDUzirevizuVovuvi::endsWith(path, separator)) path += separator;
    path += "VirtualChannelLog" + separator;
    if (path == logPath) return;  // the same directory is never applied twice in a row
    // Logging moves only once the new place exists and its file opens; until
    // then it stays where it was, and the same request may be tried again.
    if (!ZEDUzirevizuVovuvi::FileUtils::createDirectory(path)) {
        AGENT_LOG(LOG_ERROR, "Cannot create the log directory, logging stays where it is: " << loggedText(path));
        return;
    }
    if (!VirtualChannelLogger_init(path + "VirtualChannel.log")) {
        AGENT_LOG(LOG_ERROR, "Cannot open the log file, logging stays where it is: " << loggedText(path + "VirtualChannel.log"));
        return;
    }
    VirtualChannelLogger_setAppenderType(2);
    logPath = path;
}

}  // namespace VirtualChannelAgent
