// The client library: what a local client process needs to talk to the agent
// of its session: the INFO requests and notifications, and the client's ends
// of the agent's streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SharedMemoryI.h"

namespace veltro::client {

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

    // Sends one request; false when the region did not take it.
    bool send(const Fields& fields);
    bool createStream(const std::string& name, uint32_t size) { return send({"CreateStream", name, std::to_string(size)}); }
    bool openStream(const std::string& name, uint32_t size) { return send({"OpenStream", name, std::to_string(size)}); }
    bool setClientInfo(uint32_t processId, uint32_t clientType) {
        return send({"SetHVDClientInfo", std::to_string(processId), std::to_string(clientType)});
    }
    bool requestProcessId() { return send({"RequestVCProcessId"}); }
    bool flushLog() { return send({"FlushLog"}); }
    bool setLogPath(const std::string& directory) { return send({"SetLogPath", directory}); }
    bool requestNotifyStream(const std::string& name) { return send({"RequestNotifyStream", name}); }
    bool requestInvalidStreams() { return send({"RequestInvalidStreams"}); }
    bool requestPeerVersion() { return send({"RequestPeerVersion"}); }

private:
    class Listener;
    std::shared_ptr<SharedMemoryI> requests_;
    std::shared_ptr<SharedMemoryI> notifications_;
    std::unique_ptr<Listener> listener_;
    std::mutex sendMutex_;
    bool valid_ = false;
};

// The client's end of a stream that the client writes: the agent's READ
// stream, opened with "OpenStream".
class StreamWriter {
public:
    StreamWriter(const std::string& name, uint32_t size);
    bool valid() const { return valid_; }
    // Writes one message, in chunks when it is larger than the region; false
    // when the agent did not take it in time.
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
