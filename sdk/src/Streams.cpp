// The ends of a stream (StreamWriter, StreamReader) and their bring-up
// through the INFO channel.
#include <algorithm>

#include "Checks.h"
#include "InfoChannelImpl.h"
#include "src/SharedMemory/src/StreamClaim.h"

namespace veltro::client {

namespace {

// The agent a stream follows, set by follow() and read by any thread with
// one atomic load. Every agent state followed is kept until the stream
// ends, since a look in progress may still use the one followed before.
class FollowedAgent {
public:
    // Takes the lock only against other calls of follow(): the two readers below never touch
    // kept_. The state goes into kept_ before its pointer is published, so a pointer loaded from
    // current_ has an owner for as long as the stream lives.
    void follow(std::shared_ptr<const AgentState> agent) {
        std::lock_guard lock(mutex_);
        // Following the same channel again adds no second entry, so repeated calls do not grow the
        // list.
        if (std::find(kept_.begin(), kept_.end(), agent) == kept_.end()) kept_.push_back(agent);
        current_.store(agent.get(), std::memory_order_release);
    }
    Status health() const {
        const AgentState* agent = current_.load(std::memory_order_acquire);
        // A stream that follows no channel counts as healthy; its writes then fail only through
        // the region itself.
        return agent != nullptr ? agent->health() : Status();
    }
    bool waitsForRoom(const std::string& name) const {
        const AgentState* agent = current_.load(std::memory_order_acquire);
        return agent != nullptr && agent->waitsForRoom(name);
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<const AgentState>> kept_;
    std::atomic<const AgentState*> current_{nullptr};
};

}  // namespace

// --------------------------------------------------------------- StreamWriter

class StreamWriter::Impl {
public:
    // The scope lives until the constructor returns, so the region is made while the thread is in
    // the named session. The first failure stays in status_ and leaves region_ null, which is why
    // write() looks at status_ before it uses the region.
    Impl(const std::string& name, uint32_t size, const Session& session) : name_(name) {
        SessionScope scope(session);
        status_ = scope.status();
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
        // Compared as size_t, before the length is narrowed to the uint32_t that WriteData takes.
        if (length > kMaxMessageSize) {
            return {VELTRO_E_TOO_LARGE, "a message is at most " + std::to_string(kMaxMessageSize) + " bytes, not " +
                                            std::to_string(length)};
        }
        // Held until the outcome is known: other threads that write on this stream queue behind a
        // slow write, and the reason given for a failure belongs to this message.
        std::lock_guard lock(writeMutex_);
        // Nothing goes into a region that nobody will carry on.
        if (Status health = agent_.health(); !health) return health;
        uint32_t written = static_cast<uint32_t>(length);
        if (!region_->WriteData(static_cast<const char*>(data), written)) {
            // Asked a second time because the agent may have ended while WriteData waited. The
            // most definite reason wins: an unhealthy agent first, then a peer without room, and
            // only then a message not taken.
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
// Shares the channel's AgentState rather than the channel, so health() goes on working after the
// InfoChannel is destroyed.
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
        if (!region_ || !region_->Open(name, size)) {
            status_ = attachFailed(name, size);
            return;
        }
        // Comes last because messages may arrive from here on, and handler_ is set by then.
        region_->subscribeObserver(this);
    }
    ~Impl() override {
        // Runs before the members are destroyed, so the region does not keep a pointer to a dead
        // observer.
        if (region_) region_->unsubscribeAllObservers();
    }
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        // Without a handler the messages are dropped; calling an empty std::function would throw.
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
    // The holder is looked up in the channel's session, where the stream will be attached,
    // whatever session the calling thread is in.
    SessionScope scope(info.session());
    if (!scope.status()) return scope.status();
    const std::string holder = StreamClaim::otherHolder(info.clientName(), name);
    if (holder.empty()) return {};
    return {VELTRO_E_ATTACH_FAILED, "stream " + name + " belongs to the agent of client " + holder};
}

}  // namespace

// Asks the agent for the stream first and attaches once "StreamUp" with "name WRITE" was heard.
// `timeout` covers only that wait: with 2000 ms, the request before it may still spend up to 10 s
// on the senders lock and 5 s on being taken. `out` is left as it was on every failure.
Status openWriter(InfoChannel& info, const std::string& name, uint32_t size, Milliseconds timeout,
                  std::unique_ptr<StreamWriter>& out, const StopRequested& stop) {
    if (Status asked = info.openStream(name, size); !asked) return asked;
    if (Status up = info.waitStreamUp(name, Direction::Write, timeout, stop); !up) return up;
    if (Status own = notOthersStream(info, name); !own) return own;
    auto writer = std::make_unique<StreamWriter>(name, size, info.session());
    if (!writer->valid()) return writer->status();
    writer->follow(info);
    out = std::move(writer);
    return {};
}

// Attaches before it asks, the reverse of openWriter, so the handler is in place when the stream
// comes up. onMessage may therefore run before this returns and before `out` is set, even when a
// later step fails; the local reader is then destroyed, which unsubscribes it.
Status openReader(InfoChannel& info, const std::string& name, uint32_t size, StreamReader::MessageHandler onMessage,
                  Milliseconds timeout, std::unique_ptr<StreamReader>& out, const StopRequested& stop) {
    // Has to precede the attach, which here comes before the agent is asked.
    if (Status own = notOthersStream(info, name); !own) return own;
    auto reader = std::make_unique<StreamReader>(name, size, std::move(onMessage), info.session());
    if (!reader->valid()) return reader->status();
    if (Status asked = info.createStream(name, size); !asked) return asked;
    if (Status up = info.waitStreamUp(name, Direction::Read, timeout, stop); !up) return up;
    reader->follow(info);
    out = std::move(reader);
    return {};
}

}  // namespace veltro::client
