/*
 * Connects a client program to a local agent through shared-memory regions and turns failures into
 * Status values. Requests go out through InfoChannel::send, which holds a session-wide lock until
 * the agent's take shows in the region header. Notifications come back through an observer that
 * updates the shared AgentState, wakes waitStreamUp and then calls the client's handler.
 * StreamWriter and StreamReader each attach to one stream region and, after follow(), judge the
 * agent's health by that same AgentState. openWriter and openReader join these parts, and the
 * order in which they ask, wait and attach matters.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "SharedMemoryLayout.h"
#include "StreamClaim.h"
#include "VeltroClient.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

// These tie the limits the client checks against to those of the region layout. If one side
// changes alone, the build stops, instead of checkStream() and write() passing sizes that a region
// cannot hold.
static_assert(kMaxMessageSize == SharedMemoryLayout::kMaxMessageSize);
static_assert(kMaxRegionSize == SharedMemoryLayout::kMaxDataSize);
static_assert(kMaxStreamNameLength == kMaxRegionNameLength);

namespace {

const std::wstring kAgentObjectPrefix = L"Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_";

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
// How long a writer whose write was not taken looks at the agent's
// statistics to tell why.
constexpr uint32_t kStatsLookMs = 200;

// waitStreamUp compares these words with the text the agent sends in "StreamUp", so a changed word
// here would make the wait miss its stream.
const char* directionWord(Direction direction) { return direction == Direction::Read ? "READ" : "WRITE"; }

// Checks a session name and makes the calling thread live in it while the
// object attaches. No name leaves the thread in its session.
class SessionScope {
public:
    // A constructor cannot return the failure, so a bad name leaves scope_ empty and status()
    // tells. With "" the thread stays where it is and status() is OK; with "lab-1" the thread
    // moves and status() is OK; with "a b" the thread stays and status() is an error. Callers
    // therefore look at status() before they open anything, and keep the scope alive until they
    // are done.
    explicit SessionScope(const Session& session) : name_(session.name) {
        if (!name_.empty() && veltro::os::isValidSessionName(name_)) scope_.emplace(name_);
    }
    Status status() const {
        if (name_.empty() || scope_) return {};
        return {VELTRO_E_INVALID_ARGUMENT,
                "'" + name_ + "' is not a session name (letters, digits, '-' and '_', at most 32)"};
    }

private:
    std::string name_;
    std::optional<veltro::os::ScopedThreadSession> scope_;
};

Status checkStreamName(const std::string& name) {
    if (!isValidStreamName(name)) {
        return {VELTRO_E_INVALID_ARGUMENT, "'" + name + "' is not a stream name (1 to " +
                                               std::to_string(kMaxStreamNameLength) +
                                               " printable ASCII characters, without '/' and '\\')"};
    }
    return {};
}

Status checkStream(const std::string& name, uint32_t size) {
    if (Status named = checkStreamName(name); !named) return named;
    // A size of exactly kMaxRegionSize passes; 0 and anything above the limit get different codes,
    // so a caller can tell a missing size from one that is too large.
    if (size == 0) return {VELTRO_E_INVALID_ARGUMENT, "a stream's region cannot be 0 bytes"};
    if (size > kMaxRegionSize) {
        return {VELTRO_E_TOO_LARGE, "a stream's region is at most " + std::to_string(kMaxRegionSize) + " bytes, not " +
                                        std::to_string(size)};
    }
    return {};
}

Status attachFailed(const std::string& name, uint32_t size) {
    return {VELTRO_E_ATTACH_FAILED, "cannot attach to the region of stream " + name + " (" + std::to_string(size) +
                                        " bytes; the stream may exist with another size)"};
}

}  // namespace

bool isValidStreamName(const std::string& name) { return isValidRegionName(name); }

std::wstring agentObjectName(AgentObject object, const std::string& clientName) {
    // Whatever is neither the marker nor the start event falls through to "shutdown_", so a new
    // AgentObject value needs its own branch here. For client "cam" the marker's name is the
    // prefix followed by "identifier_cam".
    const char* kind = object == AgentObject::InstanceMarker ? "identifier_"
                       : object == AgentObject::StartEvent   ? "start_event_"
                                                             : "shutdown_";
    return kAgentObjectPrefix + ZEDUzirevizuVovuvi::toWideString(kind + clientName);
}

// Returns 0 when the marker cannot be opened or mapped, and callers read 0 as "no agent runs". The
// name is resolved in the calling thread's session, so callers that work for a named session hold
// a SessionScope around this call.
uint32_t runningAgentProcessId(const std::string& clientName) {
    veltro::os::FileMapping marker = veltro::os::FileMapping::open(agentObjectName(AgentObject::InstanceMarker, clientName));
    if (!marker) return 0;
    veltro::os::MappedView view = marker.map(sizeof(uint32_t));
    if (!view) return 0;
    uint32_t pid = 0;
    // The id is stored lowest byte first and is put together byte by byte, whatever the byte order
    // of the machine: the bytes 34 12 00 00 (hex) give 0x1234, which is 4660.
    for (std::size_t i = 0; i < sizeof(pid); ++i) pid |= static_cast<uint32_t>(view.data()[i]) << (8 * i);
    return pid;
}

// Puts the fields on one line so that their borders stay visible. A field of plain printable
// characters is written as it is, others are quoted: the fields a, b c and an empty one become a
// "b c" "".
std::string describeFields(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty()) line += ' ';
        // An empty field starts out as not plain, so it shows up as "" instead of vanishing
        // between two spaces.
        bool plain = !field.empty();
        for (unsigned char c : field) plain = plain && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
        if (plain) {
            line += field;
            continue;
        }
        line += '"';
        // The unsigned type matters: as a negative char, the byte 0xe9 would count as below 0x20
        // and print as ffffffe9, cut off by the buffer. As it is, it becomes \xe9.
        for (unsigned char c : field) {
            if (c == '"' || c == '\\') {
                line += '\\';
                line += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7f) {
                // Room for the backslash, the x, two hex digits and the closing zero.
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

// ---------------------------------------------------------------- InfoChannel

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
    // Opens a region that must exist already, so the constructor of InfoChannel::Impl makes this
    // object after it has created the request region. Just the header is mapped, since the message
    // itself goes through requests_.
    explicit RequestHeader(const std::string& regionName)
        : mapping_(veltro::os::FileMapping::open(ZEDUzirevizuVovuvi::toWideString("Local\\" + regionName))) {
        if (mapping_) view_ = mapping_.map(SharedMemoryLayout::kHeaderSize);
    }
    bool valid() const { return static_cast<bool>(view_); }
    // The agent took the request: it counted its take, or took it and left
    // at once (taking its take back out of the count, and saying so).
    bool taken() const {
        // Both fields have to be looked at: a reader that leaves right after its take brings the
        // count back down, and then the mark is the one sign left that the request was taken.
        return field(SharedMemoryLayout::kWord4Offset) > 0 ||
               field(SharedMemoryLayout::kReadIdOffset) == SharedMemoryLayout::kReaderLeftAfterTakingMark;
    }

    // Waits until the agent took the request or kTakenWait has passed. The
    // agent sets no event a client could wait on, so this looks every 2 ms.
    bool waitTaken() const {
        const auto end = Clock::now() + kTakenWait;
        while (!taken()) {
            // Looks once more after the deadline, so a take that lands between the loop's check
            // and the clock's reading still counts.
            if (Clock::now() >= end) return taken();
            std::this_thread::sleep_for(kTakenPoll);
        }
        return true;
    }

private:
    int32_t field(uint32_t offset) const {
        // Another process changes these fields, so the load must be atomic. Acquire order keeps
        // later reads from moving ahead of it. atomic_ref needs an aligned int32_t, so the offsets
        // passed in have to be multiples of 4.
        return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset))
            .load(std::memory_order_acquire);
    }

    veltro::os::FileMapping mapping_;
    // Declared after mapping_, so it is destroyed first and the view is gone before its mapping
    // closes.
    veltro::os::MappedView view_;
};

// What an InfoChannel has heard of its agent, shared with the streams that
// follow it, which may outlive the InfoChannel.
class AgentState {
public:
    AgentState(std::string clientName, Session session)
        : clientName_(std::move(clientName)), session_(std::move(session)) {}

    // Stores Up whatever the state was, so a channel that comes back after a ChannelDown makes
    // health() OK again.
    void channelUp() { channel_.store(Channel::Up); }
    void channelDown() {
        // Only a channel that was up goes down: a ChannelDown heard before
        // (the agent's start) says nothing about this client's streams.
        Channel expected = Channel::Up;
        channel_.compare_exchange_strong(expected, Channel::Down);
    }

    // The process is looked at before the channel, so an agent that has ended is reported as ended
    // even if its channel went down first. The scope closes before the channel check, which needs
    // no session.
    Status health() const {
        {
            SessionScope scope(session_);
            if (scope.status() && runningAgentProcessId(clientName_) == 0) {
                return {VELTRO_E_AGENT_ENDED, "the agent of client " + clientName_ + " ended"};
            }
        }
        if (channel_.load() == Channel::Down) {
            return {VELTRO_E_CHANNEL_DOWN, "the channel of the agent of client " + clientName_ + " to its peer went down"};
        }
        return {};
    }

    // Whether the agent holds a message of stream `name` back because the
    // peer has no room for it, as its statistics (at most a second old) say.
    bool waitsForRoom(const std::string& name) const {
        // Failures on the way (a bad session name, no statistics region, no snapshot within 200
        // ms) count as "not waiting". The caller then falls back to its general answer and does
        // not claim a full peer without evidence.
        SessionScope scope(session_);
        if (!scope.status()) return false;
        StatsRegionReader reader;
        if (!reader.open(statsRegionName(clientName_))) return false;
        const auto snapshot = reader.read(false, kStatsLookMs);
        if (!snapshot) return false;
        for (const StatsRecord& record : parseStatsText(snapshot->text)) {
            // The first record of this stream decides. A waiting time of 0 means nothing is held
            // back; 350, for example, means a message has been waiting for 350 ms.
            if (record.kind == "stream" && record.field("name") == name) return record.number("waiting_for_room_ms") > 0;
        }
        return false;
    }

private:
    enum class Channel { Unknown, Up, Down };
    const std::string clientName_;
    const Session session_;
    std::atomic<Channel> channel_{Channel::Unknown};
};

class InfoChannel::Impl : public SharedMemoryObserverI {
public:
    Impl(const std::string& clientName, NotificationHandler onNotification, const Session& session)
        : session_(session),
          clientName_(clientName),
          agent_(std::make_shared<AgentState>(clientName, session)),
          handler_(std::move(onNotification)) {
        // Lives until the constructor ends, so the regions, the mutex, the header's mapping and
        // the look for the agent below all use the same session.
        SessionScope scope(session);
        status_ = scope.status();
        if (!status_) return;
        requests_ = createSharedMemory(BROADCAST);
        notifications_ = createSharedMemory(BROADCAST);
        senders_ = veltro::os::InterprocessMutex::createOrOpen(
            ZEDUzirevizuVovuvi::toWideString(clientName + "_Info_STREAM2VC_senders"));
        const std::string requestRegion = clientName + "_Info_STREAM2VC";
        bool ok = requests_ && notifications_ && senders_ &&
                  notifications_->Open(clientName + "_Info_VC2STREAM", kInfoRegionSize);
        // Creating the region clears the writer's header fields, which would disturb a request of
        // another client that is still waiting to be taken. Hence the lock around it. If an
        // earlier step failed, the lock is not tried, so there is nothing to unlock in the other
        // branch.
        if (ok && lockSenders()) {
            ok = requests_->Create(requestRegion, kInfoRegionSize);
            header_ = std::make_unique<RequestHeader>(requestRegion);
            ok = ok && header_->valid();
            senders_.unlock();
        } else {
            ok = false;
        }
        if (!ok) {
            // Looks for the agent only after a failure, to tell an agent that is not there from
            // one whose regions refuse the attach.
            status_ = runningAgentProcessId(clientName) == 0
                          ? Status(VELTRO_E_NO_AGENT, "no agent of client " + clientName + " runs in this session")
                          : Status(VELTRO_E_ATTACH_FAILED,
                                   "cannot attach to the INFO regions of the agent of client " + clientName);
            return;
        }
        // Subscribed last, so a failed attach leaves no observer behind and a notification that
        // comes at once finds the object fully set up.
        notifications_->subscribeObserver(this);
    }

    ~Impl() override {
        // Runs before the members are destroyed, as the callback uses handler_, agent_ and the set
        // of streams. The pointer is null when the session name was refused.
        if (notifications_) notifications_->unsubscribeAllObservers();
    }

    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        const Fields fields = ZEDUzirevizuVovuvi::MessageParser::parseMsg(message);
        // The shared state is updated before the handler is called, so a handler that asks for
        // health() sees the effect of the very notification it was given.
        if (!fields.empty() && fields[0] == info::kChannelUp) agent_->channelUp();
        if (!fields.empty() && fields[0] == info::kChannelDown) agent_->channelDown();
        if (fields.size() >= 2 && fields[0] == "StreamUp") {
            {
                std::lock_guard lock(upMutex_);
                // The second field holds name and direction in one string, such as "video READ".
                // Entries are not removed, so a later wait for the same pair returns at once.
                if (streamsUp_.size() < kStreamsUpKept) streamsUp_.insert(fields[1]);
            }
            upChanged_.notify_all();
        }
        // Called without upMutex_, so a slow handler does not block a thread in waitStreamUp that
        // needs the mutex.
        if (handler_) handler_(fields);
    }

    // OK means that the agent took the request, not that it has carried it out; results come back
    // as notifications. The call can block for several seconds, as it waits for the lock, the
    // write and the take in turn.
    Status send(const Fields& fields) {
        if (!status_) return status_;
        ZEDUzirevizuVovuvi::MessageBuilder builder;
        for (const std::string& field : fields) builder.append(field);
        const std::string message = builder.msg();
        if (fields.empty()) return {VELTRO_E_INVALID_ARGUMENT, "a request has at least its key"};
        // The limit applies to the built message, not to the sum of the field lengths.
        if (message.size() > kInfoRegionSize) {
            return {VELTRO_E_TOO_LARGE, "a request is at most " + std::to_string(kInfoRegionSize) + " bytes, not " +
                                            std::to_string(message.size())};
        }
        // Taken before the lock between processes, so the threads of this object queue here and
        // one at a time competes with other clients.
        std::lock_guard lock(sendMutex_);
        if (!lockSenders()) {
            return {VELTRO_E_NOT_TAKEN, "the requests of other clients did not let this one through in time"};
        }
        uint32_t length = static_cast<uint32_t>(message.size());
        // The write starts the read count from 0 and clears any sign of a
        // change of readers; the agent's take makes the count 1.
        const bool taken = requests_->WriteData(message.data(), length) && header_->waitTaken();
        // Released before the look for the agent, so the other clients need not wait for the
        // wording of this failure.
        senders_.unlock();
        if (taken) return {};
        SessionScope scope(session_);
        if (runningAgentProcessId(clientName_) == 0) {
            return {VELTRO_E_NO_AGENT, "no agent of client " + clientName_ + " runs in this session"};
        }
        return {VELTRO_E_NOT_TAKEN, "the agent did not take the request " + fields[0] + " in time"};
    }

    // Sleeps until the wanted entry is in streamsUp_, asking the agent again from time to time.
    // Each round checks the entry first, then stop, then the deadline, so a stream already known
    // to be up gives OK even with a timeout of 0.
    Status waitStreamUp(const std::string& name, Direction direction, Milliseconds timeout,
                        const StopRequested& stop) {
        if (!status_) return status_;
        const std::string wanted = name + " " + directionWord(direction);
        const auto deadline = Clock::now() + timeout;
        auto askAgain = Clock::now() + kAskAgainEvery;
        std::unique_lock lock(upMutex_);
        for (;;) {
            if (streamsUp_.count(wanted) != 0) return {};
            // stop() runs with upMutex_ held: it should be quick and must not wait for a stream on
            // this same object.
            if (stop && stop()) return {VELTRO_E_STOPPED, "stopped while waiting for stream " + name + " to come up"};
            const auto now = Clock::now();
            if (now >= deadline) {
                return {VELTRO_E_TIMED_OUT, "stream " + name + " did not come up within " +
                                                std::to_string(timeout.count()) +
                                                " ms; is the agent connected to its peer?"};
            }
            if (now >= askAgain) {
                // The observer needs this mutex to record a StreamUp, and send() can take seconds,
                // so holding on to it would keep out the very answer being asked for.
                lock.unlock();
                // The result is ignored because a lost question costs no more than one round: the
                // next one asks again until the deadline.
                send({std::string(info::kRequestNotifyStream), name});
                lock.lock();
                askAgain = Clock::now() + kAskAgainEvery;
                // The stream may have come up while the mutex was free, and that notify_all found
                // nobody waiting. Going back to the top checks the set before sleeping again.
                continue;
            }
            auto until = std::min(deadline, askAgain);
            // Nothing signals upChanged_ when stop turns true, so it has to be polled. With 3000
            // ms left and a stop function, the wait wakes after at most 50 ms.
            if (stop) until = std::min(until, now + Milliseconds(50));
            upChanged_.wait_until(lock, until);
        }
    }

    // Written only in the constructor, so later reads need no lock.
    Status status_;
    const Session session_;
    const std::string clientName_;
    const std::shared_ptr<AgentState> agent_;

private:
    bool lockSenders() {
        const auto locked = senders_.lock(kSendersLockMs);
        // A lock taken over from a dead owner is held like a normal one and must be unlocked too.
        // Whatever count that owner left is harmless, because the next write starts it from 0.
        return locked == veltro::os::InterprocessMutex::LockResult::Acquired ||
               locked == veltro::os::InterprocessMutex::LockResult::AcquiredFromDeadOwner;
    }

    NotificationHandler handler_;
    std::shared_ptr<SharedMemoryI> requests_;
    std::shared_ptr<SharedMemoryI> notifications_;
    // Can be null after a failed attach; send() returns on status_ before it would use it.
    std::unique_ptr<RequestHeader> header_;
    // Serialises the sends of this object; `senders_` those of every client
    // process of the session that uses this client name.
    std::mutex sendMutex_;
    veltro::os::InterprocessMutex senders_;
    std::mutex upMutex_;
    std::condition_variable upChanged_;
    std::set<std::string> streamsUp_;
};

InfoChannel::InfoChannel(const std::string& clientName, NotificationHandler onNotification, const Session& session)
    : impl_(std::make_unique<Impl>(clientName, std::move(onNotification), session)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs it to delete the object.
InfoChannel::~InfoChannel() = default;
const Status& InfoChannel::status() const { return impl_->status_; }
const Session& InfoChannel::session() const { return impl_->session_; }
const std::string& InfoChannel::clientName() const { return impl_->clientName_; }
Status InfoChannel::send(const Fields& fields) { return impl_->send(fields); }

Status InfoChannel::createStream(const std::string& name, uint32_t size) {
    if (Status check = checkStream(name, size); !check) return check;
    // Sizes travel as decimal text: 65536 is sent as the field "65536". A refused name or size
    // returns before the agent hears of it.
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
    // Whatever is not Delivery::All is sent as the newest-only mode, so a third delivery mode
    // would need a case of its own here.
    return send({std::string(info::kSetStreamDelivery), name,
                 std::string(delivery == Delivery::All ? info::kDeliveryAll : info::kDeliveryNewest)});
}
Status InfoChannel::waitStreamUp(const std::string& name, Direction direction, Milliseconds timeout,
                                 const StopRequested& stop) {
    return impl_->waitStreamUp(name, direction, timeout, stop);
}
Status InfoChannel::health() const {
    // A channel that never attached has nothing to say about the agent, so its own failure comes
    // first.
    if (!impl_->status_) return impl_->status_;
    return impl_->agent_->health();
}

namespace {

// The agent a stream follows, set once by follow() and read by any thread.
class FollowedAgent {
public:
    void follow(std::shared_ptr<const AgentState> agent) { std::atomic_store(&agent_, std::move(agent)); }
    Status health() const {
        // The local copy keeps the state alive for the whole call, even if the InfoChannel goes
        // away meanwhile. A stream that follows no agent counts as healthy.
        const std::shared_ptr<const AgentState> agent = std::atomic_load(&agent_);
        return agent ? agent->health() : Status();
    }
    bool waitsForRoom(const std::string& name) const {
        const std::shared_ptr<const AgentState> agent = std::atomic_load(&agent_);
        return agent && agent->waitsForRoom(name);
    }

private:
    std::shared_ptr<const AgentState> agent_;
};

}  // namespace

// --------------------------------------------------------------- StreamWriter

class StreamWriter::Impl {
public:
    Impl(const std::string& name, uint32_t size, const Session& session) : name_(name) {
        SessionScope scope(session);
        status_ = scope.status();
        // Each step runs only while status_ is still OK, so the first failure is the one the
        // caller sees.
        if (status_) status_ = checkStream(name, size);
        if (!status_) return;
        region_ = createSharedMemory(PLAIN);
        if (!region_ || !region_->Create(name, size)) status_ = attachFailed(name, size);
    }

    Status write(const void* data, std::size_t length) {
        if (!status_) return status_;
        if (data == nullptr || length == 0) {
            return {VELTRO_E_INVALID_ARGUMENT, "a message cannot be empty: the agent forwards none"};
        }
        // Checked before the cast below, which would otherwise cut a length above 32 bits down to
        // a small, wrong one.
        if (length > kMaxMessageSize) {
            return {VELTRO_E_TOO_LARGE, "a message is at most " + std::to_string(kMaxMessageSize) + " bytes, not " +
                                            std::to_string(length)};
        }
        // Held through the failure checks as well, so writes from several threads run one after
        // the other and each failure is judged before the next message goes in.
        std::lock_guard lock(writeMutex_);
        // Nothing goes into a region that nobody will carry on.
        if (Status health = agent_.health(); !health) return health;
        uint32_t written = static_cast<uint32_t>(length);
        if (!region_->WriteData(static_cast<const char*>(data), written)) {
            // Asked again because the agent may have ended during the write. That explains more
            // than a full peer, so it goes before the look at the statistics.
            if (Status health = agent_.health(); !health) return health;
            if (agent_.waitsForRoom(name_)) {
                return {VELTRO_E_NO_ROOM, "the far side of stream " + name_ +
                                              " had no room for the message in time (its reader is slower); "
                                              "it was not sent, write it again"};
            }
            return {VELTRO_E_NOT_TAKEN, "the agent did not take the message on stream " + name_ + " in time"};
        }
        return {};
    }

    Status status_;
    FollowedAgent agent_;

private:
    std::string name_;
    std::shared_ptr<SharedMemoryI> region_;
    std::mutex writeMutex_;
};

StreamWriter::StreamWriter(const std::string& name, uint32_t size, const Session& session)
    : impl_(std::make_unique<Impl>(name, size, session)) {}
StreamWriter::~StreamWriter() = default;
const Status& StreamWriter::status() const { return impl_->status_; }
Status StreamWriter::write(const void* data, std::size_t length) { return impl_->write(data, length); }
void StreamWriter::follow(const InfoChannel& info) { impl_->agent_.follow(info.impl_->agent_); }
Status StreamWriter::health() const {
    if (!impl_->status_) return impl_->status_;
    return impl_->agent_.health();
}

// --------------------------------------------------------------- StreamReader

class StreamReader::Impl : public SharedMemoryObserverI {
public:
    Impl(const std::string& name, uint32_t size, MessageHandler onMessage, const Session& session)
        : handler_(std::move(onMessage)) {
        SessionScope scope(session);
        status_ = scope.status();
        if (status_) status_ = checkStream(name, size);
        if (!status_) return;
        region_ = createSharedMemory(PLAIN);
        // The reader opens the region where the writer creates it. On failure it returns before
        // subscribing, so the handler is not called for a reader that is not valid.
        if (!region_ || !region_->Open(name, size)) {
            status_ = attachFailed(name, size);
            return;
        }
        region_->subscribeObserver(this);
    }
    ~Impl() override {
        // Unsubscribes while handler_ still exists, since the callback uses it.
        if (region_) region_->unsubscribeAllObservers();
    }
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        if (handler_) handler_(message);
    }

    Status status_;
    FollowedAgent agent_;

private:
    MessageHandler handler_;
    std::shared_ptr<SharedMemoryI> region_;
};

StreamReader::StreamReader(const std::string& name, uint32_t size, MessageHandler onMessage, const Session& session)
    : impl_(std::make_unique<Impl>(name, size, std::move(onMessage), session)) {}
StreamReader::~StreamReader() = default;
const Status& StreamReader::status() const { return impl_->status_; }
void StreamReader::follow(const InfoChannel& info) { impl_->agent_.follow(info.impl_->agent_); }
Status StreamReader::health() const {
    if (!impl_->status_) return impl_->status_;
    return impl_->agent_.health();
}

// ------------------------------------------------------------------ bring-up

namespace {

// A stream that the agent of another client type holds is never attached:
// its peer, not ours, would read what we write and write what we read.
Status notOthersStream(const InfoChannel& info, const std::string& name) {
    // Claims are looked up in the session of the InfoChannel, the same one the stream is then
    // attached in.
    SessionScope scope(info.session());
    if (!scope.status()) return scope.status();
    const std::string holder = StreamClaim::otherHolder(info.clientName(), name);
    if (holder.empty()) return {};
    return {VELTRO_E_ATTACH_FAILED, "stream " + name + " belongs to the agent of client " + holder};
}

}  // namespace

Status openWriter(InfoChannel& info, const std::string& name, uint32_t size, Milliseconds timeout,
                  std::unique_ptr<StreamWriter>& out, const StopRequested& stop) {
    // The writer attaches last: the agent is asked to open the stream, the stream comes up, its
    // holder is checked, and only then is the region touched. The timeout covers the wait for the
    // stream, not the time the request takes.
    if (Status asked = info.openStream(name, size); !asked) return asked;
    if (Status up = info.waitStreamUp(name, Direction::Write, timeout, stop); !up) return up;
    if (Status own = notOthersStream(info, name); !own) return own;
    auto writer = std::make_unique<StreamWriter>(name, size, info.session());
    if (!writer->valid()) return writer->status();
    writer->follow(info);
    // Set only on success; after a failure the caller's pointer is as it was.
    out = std::move(writer);
    return {};
}

Status openReader(InfoChannel& info, const std::string& name, uint32_t size, StreamReader::MessageHandler onMessage,
                  Milliseconds timeout, std::unique_ptr<StreamReader>& out, const StopRequested& stop) {
    if (Status own = notOthersStream(info, name); !own) return own;
    // The reader is attached before the agent is asked to create the stream, so that the first
    // messages find a subscribed handler. The handler may therefore run before this function
    // returns and must not rely on `out`. If a later step fails, the local reader is destroyed and
    // unsubscribes.
    auto reader = std::make_unique<StreamReader>(name, size, std::move(onMessage), info.session());
    if (!reader->valid()) return reader->status();
    if (Status asked = info.createStream(name, size); !asked) return asked;
    if (Status up = info.waitStreamUp(name, Direction::Read, timeout, stop); !up) return up;
    reader->follow(info);
    out = std::move(reader);
    return {};
}

}  // namespace veltro::client
