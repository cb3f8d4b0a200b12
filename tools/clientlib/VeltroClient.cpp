#include "VeltroClient.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "SharedMemoryLayout.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

namespace {

const std::wstring kAgentObjectPrefix = L"Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_";

// How long a client waits for the other clients' requests: longer than one
// request takes at most (the region waits up to 3 s for its reader, then the
// agent has up to kTakenWait to take it).
constexpr uint32_t kSendersLockMs = 10000;
// How long a request may wait in the region for the agent to take it.
constexpr auto kTakenWait = std::chrono::milliseconds(5000);
constexpr auto kTakenPoll = std::chrono::milliseconds(2);

}  // namespace

bool isValidStreamName(const std::string& name) { return isValidRegionName(name); }

std::wstring agentObjectName(AgentObject object, const std::string& clientName) {
    const char* kind = object == AgentObject::InstanceMarker ? "identifier_"
                       : object == AgentObject::StartEvent   ? "start_event_"
                                                             : "shutdown_";
    return kAgentObjectPrefix + ZEDUzirevizuVovuvi::toWideString(kind + clientName);
}

uint32_t runningAgentProcessId(const std::string& clientName) {
    veltro::os::FileMapping marker = veltro::os::FileMapping::open(agentObjectName(AgentObject::InstanceMarker, clientName));
    if (!marker) return 0;
    veltro::os::MappedView view = marker.map(sizeof(uint32_t));
    if (!view) return 0;
    uint32_t pid = 0;
    for (std::size_t i = 0; i < sizeof(pid); ++i) pid |= static_cast<uint32_t>(view.data()[i]) << (8 * i);
    return pid;
}

std::string describeFields(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty()) line += ' ';
        bool plain = !field.empty();
        for (unsigned char c : field) plain = plain && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
        if (plain) {
            line += field;
            continue;
        }
        line += '"';
        for (unsigned char c : field) {
            if (c == '"' || c == '\\') {
                line += '\\';
                line += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7f) {
                char escaped[5];
                std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
                line += escaped;
            } else {
                line += static_cast<char>(c);
            }
        }
        line += '"';
    }
    return line;
}

class InfoChannel::Listener : public SharedMemoryObserverI {
public:
    explicit Listener(NotificationHandler handler) : handler_(std::move(handler)) {}
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        if (handler_) handler_(ZEDUzirevizuVovuvi::MessageParser::parseMsg(message));
    }

private:
    NotificationHandler handler_;
};

// The request region is a one-writer region that every client process of
// the client name writes into, one after the other, and the writer is not
// told whether the agent took a request. So a client attaches (which clears
// the writer's fields of the header) and sends only while it holds the
// session-wide senders lock, and holds it until the agent has taken its
// request: the read count in the region header goes up. The message id goes
// on from where the last writer left it, so the agent sees the first request
// of a new writer as new.
class InfoChannel::RequestHeader {
public:
    explicit RequestHeader(const std::string& regionName)
        : mapping_(veltro::os::FileMapping::open(ZEDUzirevizuVovuvi::toWideString("Local\\" + regionName))) {
        if (mapping_) view_ = mapping_.map(SharedMemoryLayout::kHeaderSize);
    }
    bool valid() const { return static_cast<bool>(view_); }
    int32_t readCount() const { return field(SharedMemoryLayout::kWord4Offset); }
    // The agent took the request: it counted its take, or took it and left
    // at once (taking its take back out of the count, and saying so).
    bool taken() const {
        return readCount() > 0 ||
               field(SharedMemoryLayout::kReadIdOffset) == SharedMemoryLayout::kReaderLeftAfterTakingMark;
    }

    // Waits until `condition` holds or kTakenWait has passed.
    template <typename Condition>
    static bool waitFor(Condition condition) {
        const auto end = std::chrono::steady_clock::now() + kTakenWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) return condition();
            std::this_thread::sleep_for(kTakenPoll);
        }
        return true;
    }

private:
    int32_t field(uint32_t offset) const {
        return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset))
            .load(std::memory_order_acquire);
    }

    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
};

InfoChannel::InfoChannel(const std::string& clientName, NotificationHandler onNotification)
    : requests_(createSharedMemory(BROADCAST)),
      notifications_(createSharedMemory(BROADCAST)),
      listener_(std::make_unique<Listener>(std::move(onNotification))),
      senders_(veltro::os::InterprocessMutex::createOrOpen(
          ZEDUzirevizuVovuvi::toWideString(clientName + "_Info_STREAM2VC_senders"))) {
    const std::string requestRegion = clientName + "_Info_STREAM2VC";
    bool ok = requests_ && notifications_ && senders_;
    ok = ok && notifications_->Open(clientName + "_Info_VC2STREAM", kInfoRegionSize);
    if (ok && lockSenders()) {
        ok = requests_->Create(requestRegion, kInfoRegionSize);
        header_ = std::make_unique<RequestHeader>(requestRegion);
        ok = ok && header_->valid();
        senders_.unlock();
    } else {
        ok = false;
    }
    if (ok) notifications_->subscribeObserver(listener_.get());
    valid_ = ok;
}

InfoChannel::~InfoChannel() {
    if (notifications_) notifications_->unsubscribeAllObservers();
}

bool InfoChannel::lockSenders() {
    const auto locked = senders_.lock(kSendersLockMs);
    return locked == veltro::os::InterprocessMutex::LockResult::Acquired ||
           locked == veltro::os::InterprocessMutex::LockResult::AcquiredFromDeadOwner;
}

bool InfoChannel::send(const Fields& fields) {
    if (!valid_) return false;
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const std::string& field : fields) builder.append(field);
    const std::string message = builder.msg();
    if (message.size() > kInfoRegionSize) return false;

    std::lock_guard lock(sendMutex_);
    if (!lockSenders()) return false;
    uint32_t length = static_cast<uint32_t>(message.size());
    // The write starts the read count from 0 and clears any sign of a
    // change of readers; the agent's take makes the count 1.
    const bool taken =
        requests_->WriteData(message.data(), length) && RequestHeader::waitFor([&] { return header_->taken(); });
    senders_.unlock();
    return taken;
}

StreamWriter::StreamWriter(const std::string& name, uint32_t size) : region_(createSharedMemory(PLAIN)) {
    valid_ = region_ && region_->Create(name, size);
}

bool StreamWriter::write(const void* data, uint32_t length) {
    if (!valid_ || data == nullptr || length == 0) return false;
    return region_->WriteData(static_cast<const char*>(data), length);
}

class StreamReader::Listener : public SharedMemoryObserverI {
public:
    explicit Listener(MessageHandler handler) : handler_(std::move(handler)) {}
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        if (handler_) handler_(message);
    }

private:
    MessageHandler handler_;
};

StreamReader::StreamReader(const std::string& name, uint32_t size, MessageHandler onMessage)
    : region_(createSharedMemory(PLAIN)), listener_(std::make_unique<Listener>(std::move(onMessage))) {
    valid_ = region_ && region_->Open(name, size);
    if (valid_) region_->subscribeObserver(listener_.get());
}

StreamReader::~StreamReader() {
    if (region_) region_->unsubscribeAllObservers();
}

}  // namespace veltro::client
