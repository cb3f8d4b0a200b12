// The Veltro client SDK, C++ interface: what a local client process needs to
// talk to the channel agent of its session. Self-contained: it includes only
// the standard library and veltro/client.h (the error codes and limits, which
// the C interface shares).
//
// A client talks to the agent of its client name ("Parlox", "Roomaly", ...)
// on the INFO channel: requests out, notifications in. Payloads move on
// streams: a stream the client writes (InfoChannel::openStream, then a
// StreamWriter) carries messages to the peer; a stream the client reads
// (a StreamReader, then InfoChannel::createStream) brings the peer's
// messages. openWriter and openReader do either bring-up in one call.
//
// Errors. A call that can fail returns a Status: a code of veltro_error and
// the reason in words. Objects that attach on construction keep their Status
// (status()); an object that did not attach refuses every call.
//
// Sessions. Every object takes the Session it lives in; the default is the
// process's own (the environment variable VELTRO_SESSION, or "0").
//
// Threads. Handlers run on a thread of the library, one at a time per object,
// in arrival order. They must return promptly and must not destroy the object
// that called them (its destructor waits for the handler) nor wait on it
// (InfoChannel::waitStreamUp needs that thread). All other calls are
// thread-safe; calls on one object are serialised.
//
// Ownership. Objects are neither copyable nor movable; hold them by
// unique_ptr to pass them on. Data given to a handler is the handler's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltro/client.h"

namespace veltro::client {

using ErrorCode = veltro_error;

// The largest message on a stream, and the largest data area of its region.
inline constexpr uint32_t kMaxMessageSize = VELTRO_MAX_MESSAGE_SIZE;
inline constexpr uint32_t kMaxRegionSize = VELTRO_MAX_REGION_SIZE;
// The longest stream name.
inline constexpr std::size_t kMaxStreamNameLength = VELTRO_MAX_STREAM_NAME_LENGTH;
// The largest INFO request, its fields framed.
inline constexpr uint32_t kMaxRequestSize = VELTRO_MAX_REQUEST_SIZE;

// The outcome of a call: ok, or a code and the reason in words.
class Status {
public:
    Status() = default;
    Status(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
    bool ok() const { return code_ == VELTRO_OK; }
    explicit operator bool() const { return ok(); }
    ErrorCode code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    ErrorCode code_ = VELTRO_OK;
    std::string message_;
};

// The session whose agent to talk to: letters, digits, '-' and '_', at most
// 32. Empty: the process's own.
struct Session {
    std::string name;
};

// What the client does on a stream.
enum class Direction { Read = VELTRO_READ, Write = VELTRO_WRITE };

// What a stream that the client writes does when the far reader is slower
// than its writers. All: every message arrives; a write waits while the far
// side has no room (VELTRO_E_NO_ROOM when its bound runs out). Newest: writes
// go on and the far side drops the oldest messages, counted. The default
// comes from the stream's kind: Newest for Media and GenericUnReliable, All
// for the others.
enum class Delivery { All, Newest };

// A wait's way out: asked now and then (every 50 ms) while a call waits; the
// wait ends with VELTRO_E_STOPPED once it says true. For a caller whose stop
// comes from a signal, which cannot wake a condition.
using StopRequested = std::function<bool()>;

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// A client asks the agent again when an answer has not come within this: the
// request may have been answered before the client attached, and asking
// sooner only brings the same answer twice.
inline constexpr Milliseconds kAskAgainEvery{3000};

// The version of the SDK linked at run time, such as "1.0.0.326"; the header's own is
// VELTRO_VERSION.
inline const char* version() { return veltro_version(); }

// 1 to kMaxStreamNameLength printable ASCII characters other than '/' and '\'.
VELTRO_API bool isValidStreamName(const std::string& name);

// The INFO channel of the agent of one client name.
class VELTRO_API InfoChannel {
public:
    // An INFO message's fields, the key first.
    using Fields = std::vector<std::string>;
    using NotificationHandler = std::function<void(const Fields& fields)>;

    // Attaches; `onNotification` (may be empty) gets every notification from
    // now on, whole and in order. An agent that starts later is heard too,
    // once it has made its regions; when attaching fails, VELTRO_E_NO_AGENT
    // says that no agent of the name runs.
    explicit InfoChannel(const std::string& clientName, NotificationHandler onNotification = {},
                         const Session& session = {});
    ~InfoChannel();
    InfoChannel(const InfoChannel&) = delete;
    InfoChannel& operator=(const InfoChannel&) = delete;

    const Status& status() const;
    bool valid() const { return status().ok(); }
    const Session& session() const;
    const std::string& clientName() const;

    // Sends one request and waits until the agent has taken it: at most about
    // 20 s when the requests of other clients of the name queue before it.
    // Requests longer than kMaxRequestSize are refused. A request nobody
    // took fails with VELTRO_E_NO_AGENT when no agent of the name runs.
    Status send(const Fields& fields);
    Status createStream(const std::string& name, uint32_t size);
    Status openStream(const std::string& name, uint32_t size);
    Status setClientInfo(uint32_t processId, uint32_t clientType);
    Status requestProcessId();
    Status flushLog();
    Status setLogPath(const std::string& directory);
    Status requestNotifyStream(const std::string& name);
    Status requestInvalidStreams();
    Status requestPeerVersion();
    // Asks for the delivery of stream `name`, which the client writes and
    // the agent has opened (after openStream or openWriter). The choice lasts
    // as long as this process: once it has ended, the stream's next client
    // gets the kind's default.
    Status setDelivery(const std::string& name, Delivery delivery);

    // Waits at most `timeout` until the agent says stream `name` is up for
    // `direction` ("StreamUp" "<name> READ|WRITE"; one that came since this
    // object attached counts), asking again every 3 s.
    Status waitStreamUp(const std::string& name, Direction direction, Milliseconds timeout,
                        const StopRequested& stop = {});

    // Ok while the agent runs and its channel is up or has not been up yet
    // since the agent started; else VELTRO_E_AGENT_ENDED (it ended or is
    // ending) or VELTRO_E_CHANNEL_DOWN (it was up and went down), as the agent
    // says from the moment this object attached. Takes no lock and makes no
    // system call while the agent runs: cheap enough to ask on every write.
    Status health() const;

private:
    friend class StreamWriter;
    friend class StreamReader;
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The client's end of a stream the client writes.
class VELTRO_API StreamWriter {
public:
    StreamWriter(const std::string& name, uint32_t size, const Session& session = {});
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    const Status& status() const;
    bool valid() const { return status().ok(); }

    // Writes one message of 1 to kMaxMessageSize bytes, in slices of the
    // region's size. Ok once all of it is in the region (its last slice may
    // still wait there for the agent); VELTRO_E_NOT_TAKEN when the agent did
    // not take a slice within 2 s to make room for the next. A writer that
    // follows an InfoChannel (openWriter makes it follow) fails instead with
    // VELTRO_E_AGENT_ENDED once the agent has ended, with
    // VELTRO_E_CHANNEL_DOWN, writing nothing, while the channel is down, and
    // with VELTRO_E_NO_ROOM when the agent held back because the far side of
    // a flow-controlled stream had no room (its reader is slower): nothing of
    // the message was carried on, write it again.
    Status write(const void* data, std::size_t length);
    Status write(const std::string& message) { return write(message.data(), message.size()); }

    // From now on knows what `info` hears of the agent and its channel; `info`
    // may be destroyed first.
    void follow(const InfoChannel& info);
    // Ok, or VELTRO_E_AGENT_ENDED / VELTRO_E_CHANNEL_DOWN (see write).
    Status health() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The client's end of a stream the client reads.
class VELTRO_API StreamReader {
public:
    using MessageHandler = std::function<void(const std::string& message)>;
    StreamReader(const std::string& name, uint32_t size, MessageHandler onMessage, const Session& session = {});
    // Waits for a handler call in progress. Messages that the reader had
    // already taken from the region, several in one exchange, and not yet
    // handed to the handler are given up with it.
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    const Status& status() const;
    bool valid() const { return status().ok(); }

    // From now on knows what `info` hears of the agent and its channel; `info`
    // may be destroyed first. openReader makes the reader follow.
    void follow(const InfoChannel& info);
    // Ok, or why no more messages will come: VELTRO_E_AGENT_ENDED or
    // VELTRO_E_CHANNEL_DOWN. Messages that arrived before are delivered all
    // the same, so a caller drains its handler's queue before it gives up.
    Status health() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// A stream's bring-up in one call. openWriter asks the agent for the stream,
// waits until it is up and attaches; openReader attaches first (so that
// nothing the agent writes finds the region without its reader), then asks
// and waits. `out` is set only on success.
VELTRO_API Status openWriter(InfoChannel& info, const std::string& name, uint32_t size, Milliseconds timeout,
                  std::unique_ptr<StreamWriter>& out, const StopRequested& stop = {});
VELTRO_API Status openReader(InfoChannel& info, const std::string& name, uint32_t size, StreamReader::MessageHandler onMessage,
                  Milliseconds timeout, std::unique_ptr<StreamReader>& out, const StopRequested& stop = {});

// A queue that handlers fill and the caller's thread empties: hand it
// notifications or messages and take them where they are wanted. With a
// capacity, push() waits while that many items wait to be taken, so that a
// slow taker holds back the handler that fills it (and with a stream's
// handler, the stream) instead of the queue growing without end. Safe from
// several threads.
template <typename T>
class Inbox {
public:
    // `capacity`: the most items that wait to be taken; 0, no bound.
    explicit Inbox(std::size_t capacity = 0) : capacity_(capacity) {}

    // Queues `item`, first waiting while the inbox is full. False, and the
    // item discarded, once close() was called.
    bool push(T item) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Ends every wait in push(), now and later: call it before the handlers
    // that fill a bounded inbox are ended, once nothing more is taken.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        room_.notify_all();
    }

    // The next item, waiting at most until `until`; nothing when none came,
    // or once `stop` says true.
    std::optional<T> next(Clock::time_point until, const StopRequested& stop = {}) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!items_.empty()) {
                T item = std::move(items_.front());
                items_.pop_front();
                lock.unlock();
                if (capacity_ > 0) room_.notify_one();
                return item;
            }
            const auto now = Clock::now();
            if (now >= until || (stop && stop())) return std::nullopt;
            auto slice = until - now;
            if (stop) slice = std::min<Clock::duration>(slice, kStopSlice);
            ready_.wait_for(lock, slice);
        }
    }

private:
    static constexpr Milliseconds kStopSlice{50};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    const std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace veltro::client
