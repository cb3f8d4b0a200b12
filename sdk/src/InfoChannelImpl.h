// The InfoChannel's insides, which the streams that follow it share. Internal
// to the SDK.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "AgentState.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "veltro/client.hpp"
#include "veltro/os/NamedObjects.h"

namespace veltro::client {

class RequestHeader;

// InfoChannel is exported, and so would be the members of its Impl that are
// defined out of line; they stay inside the library.
#if defined(__GNUC__) && !defined(_WIN32)
#define VELTRO_SDK_HIDDEN __attribute__((visibility("hidden")))
#else
#define VELTRO_SDK_HIDDEN
#endif

class VELTRO_SDK_HIDDEN InfoChannel::Impl : public SharedMemoryObserverI {
public:
    Impl(const std::string& clientName, NotificationHandler onNotification, const Session& session);
    ~Impl() override;
    void onNewMessageReceived(std::string message, SharedMemoryI*) override;
    Status send(const Fields& fields);
    Status waitStreamUp(const std::string& name, Direction direction, Milliseconds timeout,
                        const StopRequested& stop);

    Status status_;
    const Session session_;
    const std::string clientName_;
    const std::shared_ptr<AgentState> agent_;

private:
    bool lockSenders();

    NotificationHandler handler_;
    std::shared_ptr<SharedMemoryI> requests_;
    std::shared_ptr<SharedMemoryI> notifications_;
    std::unique_ptr<RequestHeader> header_;
    // Serialises the sends of this object; `senders_` those of every client
    // process of the session that uses this client name.
    std::mutex sendMutex_;
    veltro::os::InterprocessMutex senders_;
    std::mutex upMutex_;
    std::condition_variable upChanged_;
    std::set<std::string> streamsUp_;
};

}  // namespace veltro::client
