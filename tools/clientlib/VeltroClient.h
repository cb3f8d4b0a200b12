// The client library: what a local client process needs to talk to the agent
// of its session: the INFO requests and notifications, and the client's ends
// of the agent's streams.
//
// Everything here lives in the session of the calling thread (VELTRO_SESSION,
// or the thread's own session, see veltro/os/NamedObjects.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InfoRequests.h"
#include "SharedMemoryI.h"
#include "SharedMemoryLayout.h"
// The agent's statistics: StatsSnapshotReader on statsSnapshotName(client),
// and parseStatsText for its lines.
#include "StatsSnapshot.h"
#include "veltro/os/NamedObjects.h"

namespace veltro::client {

// The data area of each INFO region; a request must fit it.
inline constexpr uint32_t kInfoRegionSize = 10240;
// The largest data area of a stream region.
inline constexpr uint32_t kMaxRegionSize = SharedMemoryLayout::kMaxDataSize;
// The largest message, the same through a region and on to the peer.
inline constexpr uint32_t kMaxMessageSize = SharedMemoryLayout::kMaxMessageSize;
// The longest stream name (the region name's bound).
inline constexpr std::size_t kMaxStreamNameLength = kMaxRegionNameLength;

// 1 to kMaxStreamNameLength printable ASCII characters other than '/' and '\'.
bool isValidStreamName(const std::string& name);

// The named objects of the agent of a client name ("Parlox", ...).
enum class AgentObject {
    InstanceMarker,  // exists while the agent runs; holds its process id
    StartEvent,      // made by the launcher, set by the agent once it runs
    ShutdownEvent,   // set by whoever wants the agent to end
};
std::wstring agentObjectName(AgentObject object, const std::string& clientName);

// The process id of the agent of `clientName` running in this session, read
// from its instance marker; 0 when none runs.
uint32_t runningAgentProcessId(const std::string& clientName);

// One line for a message's fields, for people: the fields separated by blanks,
// a field quoted when it is empty or holds a blank, a quote, a backslash or a
// byte outside printable ASCII (those bytes written as \xNN).
std::string describeFields(const std::vector<std::string>& fields);

// The INFO regions of one client name: requests go into "<client>_Info_STREAM2VC",
// notifications come from "<client>_Info_VC2STREAM".
class InfoChannel {
public:
    using Fields = std::vector<std::string>;
    using NotificationHandler = std::function<void(const Fields& fields)>;

    // `onNotification` runs on the library's own thread for every
    // notification, whole and in order; it may be empty.
    InfoChannel(const std::string& clientName, NotificationHandler onNotification);
    ~InfoChannel();
    InfoChannel(const InfoChannel&) = delete;
    InfoChannel& operator=(const InfoChannel&) = delete;

    // Both regions are attached.
    bool valid() const { return valid_; }

    // Sends one request; false when the region did not take it (no agent
    // reads it, or the request is longer than the region). Requests of all
    // the session's clients of this name are sent one at a time.
    bool send(const Fields& fields);
    bool createStream(const std::string& name, uint32_t size) { return send({std::string(info::kCreateStream), name, std::to_string(size)}); }
    bool openStream(const std::string& name, uint32_t size) { return send({std::string(info::kOpenStream), name, std::to_string(size)}); }
    bool setClientInfo(uint32_t processId, uint32_t clientType) {
        return send({std::string(info::kSetClientInfo), std::to_string(processId), std::to_string(clientType)});
    }
    bool requestProcessId() { return send({std::string(info::kRequestProcessId)}); }
    bool flushLog() { return send({std::string(info::kFlushLog)}); }
    bool setLogPath(const std::string& directory) { return send({std::string(info::kSetLogPath), directory}); }
    bool requestNotifyStream(const std::string& name) { return send({std::string(info::kRequestNotifyStream), name}); }
    bool requestInvalidStreams() { return send({std::string(info::kRequestInvalidStreams)}); }
    bool requestPeerVersion() { return send({std::string(info::kRequestPeerVersion)}); }

private:
    class Listener;
    class RequestHeader;
    bool lockSenders();

    std::shared_ptr<SharedMemoryI> requests_;
    std::shared_ptr<SharedMemoryI> notifications_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<RequestHeader> header_;
    // Serialises the sends of this object; `senders_` those of every client
    // process of the session that uses this client name.
    std::mutex sendMutex_;
    veltro::os::InterprocessMutex senders_;
    bool valid_ = false;
};

// The client's end of a stream that the client writes: the agent's READ
// stream, opened with "OpenStream".
class StreamWriter {
public:
    StreamWriter(const std::string& name, uint32_t size);
    bool valid() const { return valid_; }
    // Writes one message, in slices of the region's size when it is larger.
    // True once all of it is in the region (its last slice may still wait
    // there for the agent); false when the agent did not take a slice in time
    // to make room for the next, or for an empty message (the agent forwards
    // none).
    bool write(const void* data, uint32_t length);
    bool write(const std::string& message) { return write(message.data(), static_cast<uint32_t>(message.size())); }

private:
    std::shared_ptr<SharedMemoryI> region_;
    bool valid_ = false;
};

// The client's end of a stream that the agent writes: the agent's WRITE
// stream, made with "CreateStream". Messages arrive on the library's thread.
class StreamReader {
public:
    using MessageHandler = std::function<void(const std::string& message)>;
    StreamReader(const std::string& name, uint32_t size, MessageHandler onMessage);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    bool valid() const { return valid_; }

private:
    class Listener;
    std::shared_ptr<SharedMemoryI> region_;
    std::unique_ptr<Listener> listener_;
    bool valid_ = false;
};

}  // namespace veltro::client
