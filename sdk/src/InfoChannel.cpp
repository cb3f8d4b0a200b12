// The INFO channel: requests to the agent of a client name and its
// notifications.
#include <atomic>
#include <chrono>
#include <thread>

#include "Checks.h"
#include "InfoChannelImpl.h"
#include "src/contracts/InfoRequests.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/contracts/SharedNames.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

using veltro::names::kInfoRegionSize;

namespace {

// How long a client waits for the other clients' requests: longer than one
// request takes at most (the region waits up to 2 s for its reader, then the
// agent has up to kTakenWait to take it).
constexpr uint32_t kSendersLockMs = 10000;
// How long a request may wait in the region for the agent to take it.
constexpr auto kTakenWait = std::chrono::milliseconds(5000);
constexpr auto kTakenPoll = std::chrono::milliseconds(2);
// The "StreamUp" notifications remembered for waitStreamUp; beyond this the
// wait relies on asking again.
constexpr std::size_t kStreamsUpKept = 1024;

const char* directionWord(Direction direction) { return direction == Direction::Read ? "READ" : "WRITE"; }

}  // namespace

// The request region is a one-writer region that every client process of
// the client name writes into, one after the other, and the writer is not
// told whether the agent took a request. So a client attaches (which clears
// the writer's fields of the header) and sends only while it holds the
// session-wide senders lock, and holds it until the agent has taken its
// request: the read count in the region header goes up. The message id goes
// on from where the last writer left it, so the agent sees the first request
// of a new writer as new.
class RequestHeader {
public:
    explicit RequestHeader(const std::string& regionName)
        : mapping_(veltro::os::FileMapping::open(ZEDUzirevizuVovuvi::toWideString("Local\\" + regionName))) {
        if (mapping_) view_ = mapping_.map(SharedMemoryLayout::kHeaderSize);
    }
    bool valid() const { return static_cast<bool>(view_); }
    // The agent took the request: it counted its take, or took it and left
    // at once (taking its take back out of the count, and saying so).
    bool taken() const {
        return field(SharedMemoryLayout::kWord4Offset) > 0 ||
               field(SharedMemoryLayout::kReadIdOffset) == SharedMemoryLayout::kReaderLeftAfterTakingMark;
    }

    // Waits until the agent took the request or kTakenWait has passed. The
    // agent sets no event a client could wait on, so this looks every 2 ms.
    bool waitTaken() const {
        const auto end = Clock::now() + kTakenWait;
        while (!taken()) {
            if (Clock::now() >= end) return taken();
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

InfoChannel::Impl::Impl(const std::string& clientName, NotificationHandler onNotification, const Session& session)
    : session_(session),
      clientName_(clientName),
      agent_(std::make_shared<AgentState>(clientName, session)),
      handler_(std::move(onNotification)) {
    SessionScope scope(session);
    status_ = scope.status();
    if (!status_) return;
    requests_ = createSharedMemory(BROADCAST);
    notifications_ = createSharedMemory(BROADCAST);
    senders_ = veltro::os::InterprocessMutex::createOrOpen(
        ZEDUzirevizuVovuvi::toWideString(veltro::names::infoSendersName(clientName)));
    const std::string requestRegion = veltro::names::infoInputRegionName(clientName);
    bool ok = requests_ && notifications_ && senders_ &&
              notifications_->Open(veltro::names::infoOutputRegionName(clientName), kInfoRegionSize);
    if (ok && lockSenders()) {
        ok = requests_->Create(requestRegion, kInfoRegionSize);
        header_ = std::make_unique<RequestHeader>(requestRegion);
        ok = ok && header_->valid();
        senders_.unlock();
    } else {
        ok = false;
    }
    if (!ok) {
        status_ = !agentRuns(clientName)
                      ? Status(VELTRO_E_NO_AGENT, "no agent of client " + clientName + " runs in this session")
                      : Status(VELTRO_E_ATTACH_FAILED,
                               "cannot attach to the INFO regions of the agent of client " + clientName);
        return;
    }
    // What the agent says of itself from now on, whatever this object hears.
    agent_->attach();
    notifications_->subscribeObserver(this);
}

InfoChannel::Impl::~Impl() {
    if (notifications_) notifications_->unsubscribeAllObservers();
}

void InfoChannel::Impl::onNewMessageReceived(std::string message, SharedMemoryI*) {
    const Fields fields = ZEDUzirevizuVovuvi::MessageParser::parseMsg(message);
    if (!fields.empty() && fields[0] == info::kChannelUp) agent_->channelUp();
    if (!fields.empty() && fields[0] == info::kChannelDown) agent_->channelDown();
    if (fields.size() >= 2 && fields[0] == "StreamUp") {
        {
            std::lock_guard lock(upMutex_);
            if (streamsUp_.size() < kStreamsUpKept) streamsUp_.insert(fields[1]);
        }
        upChanged_.notify_all();
    }
    if (handler_) handler_(fields);
}

Status InfoChannel::Impl::send(const Fields& fields) {
    if (!status_) return status_;
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const std::string& field : fields) builder.append(field);
    const std::string message = builder.msg();
    if (fields.empty()) return {VELTRO_E_INVALID_ARGUMENT, "a request has at least its key"};
    if (message.size() > kInfoRegionSize) {
        return {VELTRO_E_TOO_LARGE, "a request is at most " + std::to_string(kInfoRegionSize) + " bytes, not " +
                                        std::to_string(message.size())};
    }
    std::lock_guard lock(sendMutex_);
    if (!lockSenders()) {
        return {VELTRO_E_NOT_TAKEN, "the requests of other clients did not let this one through in time"};
    }
    uint32_t length = static_cast<uint32_t>(message.size());
    // The write starts the read count from 0 and clears any sign of a
    // change of readers; the agent's take makes the count 1.
    const bool taken = requests_->WriteData(message.data(), length) && header_->waitTaken();
    senders_.unlock();
    if (taken) return {};
    SessionScope scope(session_);
    if (!agentRuns(clientName_)) {
        return {VELTRO_E_NO_AGENT, "no agent of client " + clientName_ + " runs in this session"};
    }
    return {VELTRO_E_NOT_TAKEN, "the agent did not take the request " + fields[0] + " in time"};
}

Status InfoChannel::Impl::waitStreamUp(const std::string& name, Direction direction, Milliseconds timeout,
                        const StopRequested& stop) {
    if (!status_) return status_;
    const std::string wanted = name + " " + directionWord(direction);
    const auto deadline = Clock::now() + timeout;
    auto askAgain = Clock::now() + kAskAgainEvery;
    std::unique_lock lock(upMutex_);
    for (;;) {
        if (streamsUp_.count(wanted) != 0) return {};
        if (stop && stop()) return {VELTRO_E_STOPPED, "stopped while waiting for stream " + name + " to come up"};
        const auto now = Clock::now();
        if (now >= deadline) {
            return {VELTRO_E_TIMED_OUT, "stream " + name + " did not come up within " +
                                            std::to_string(timeout.count()) +
                                            " ms; is the agent connected to its peer?"};
        }
        if (now >= askAgain) {
            lock.unlock();
            send({std::string(info::kRequestNotifyStream), name});
            lock.lock();
            askAgain = Clock::now() + kAskAgainEvery;
            continue;
        }
        auto until = std::min(deadline, askAgain);
        if (stop) until = std::min(until, now + Milliseconds(50));
        upChanged_.wait_until(lock, until);
    }
}

bool InfoChannel::Impl::lockSenders() {
    const auto locked = senders_.lock(kSendersLockMs);
    return locked == veltro::os::InterprocessMutex::LockResult::Acquired ||
           locked == veltro::os::InterprocessMutex::LockResult::AcquiredFromDeadOwner;
}

InfoChannel::InfoChannel(const std::string& clientName, NotificationHandler onNotification, const Session& session)
    : impl_(std::make_unique<Impl>(clientName, std::move(onNotification), session)) {}
InfoChannel::~InfoChannel() = default;
const Status& InfoChannel::status() const { return impl_->status_; }
const Session& InfoChannel::session() const { return impl_->session_; }
const std::string& InfoChannel::clientName() const { return impl_->clientName_; }
Status InfoChannel::send(const Fields& fields) { return impl_->send(fields); }

Status InfoChannel::createStream(const std::string& name, uint32_t size) {
    if (Status check = checkStream(name, size); !check) return check;
    return send({std::string(info::kCreateStream), name, std::to_string(size)});
}
Status InfoChannel::openStream(const std::string& name, uint32_t size) {
    if (Status check = checkStream(name, size); !check) return check;
    return send({std::string(info::kOpenStream), name, std::to_string(size)});
}
Status InfoChannel::setClientInfo(uint32_t processId, uint32_t clientType) {
    return send({std::string(info::kSetClientInfo), std::to_string(processId), std::to_string(clientType)});
}
Status InfoChannel::requestProcessId() { return send({std::string(info::kRequestProcessId)}); }
Status InfoChannel::flushLog() { return send({std::string(info::kFlushLog)}); }
Status InfoChannel::setLogPath(const std::string& directory) { return send({std::string(info::kSetLogPath), directory}); }
Status InfoChannel::requestNotifyStream(const std::string& name) {
    return send({std::string(info::kRequestNotifyStream), name});
}
Status InfoChannel::requestInvalidStreams() { return send({std::string(info::kRequestInvalidStreams)}); }
Status InfoChannel::requestPeerVersion() { return send({std::string(info::kRequestPeerVersion)}); }
Status InfoChannel::setDelivery(const std::string& name, Delivery delivery) {
    if (Status check = checkStreamName(name); !check) return check;
    // With this process's id: the choice lasts as long as this process.
    return send({std::string(info::kSetStreamDelivery), name,
                 std::string(delivery == Delivery::All ? info::kDeliveryAll : info::kDeliveryNewest),
                 std::to_string(ZEDUzirevizuVovuvi::ProcessUtils::getCurrentProcessId())});
}
Status InfoChannel::waitStreamUp(const std::string& name, Direction direction, Milliseconds timeout,
                                 const StopRequested& stop) {
    return impl_->waitStreamUp(name, direction, timeout, stop);
}
Status InfoChannel::health() const {
    if (!impl_->status_) return impl_->status_;
    return impl_->agent_->health();
}

}  // namespace veltro::client
