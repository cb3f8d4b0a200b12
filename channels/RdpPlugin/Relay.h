// The plug-in's relay: every instance of the dynamic channel "VELTRORV" (one
// per host agent, that is per client type) joined to the peer agent that
// serves its client name over that agent's local socket (PeerSocket.h), the
// frames of both directions checked on the way (RelayLink.h).
//
// Threads: the remote-desktop client's threads call open(), fromHost() and
// closed(); they never wait on anything but the relay's lock, which is held
// only for non-blocking work (checks, a non-blocking send, a queued channel
// write). One thread of the relay's own serves the local sockets: it
// connects an instance once the host's HELLO names its client, reads what
// the peer agents send, and sends what the host sent while a socket was full.
// Host bytes waiting for a socket are bounded (the peer agent's window and a
// little room for control frames); more is a violation that closes the
// instance. An instance that ends for any reason but the host's own close
// answers the host with REFUSED and the reason, and passes nothing on after
// it; the peer agent sees its connection end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PeerSocket.h"
#include "RelayLink.h"
#include "channels/common/LogRate.h"

namespace VeltroVirtualChannel::rdpplugin {

// The host's end of one channel instance, as the relay uses it: FreeRDP's
// channel in the plug-in, a recorder in the tests.
class HostChannel {
public:
    virtual ~HostChannel() = default;
    // Queues `size` (> 0) bytes for the host; never blocks. False when the
    // channel cannot take them (the instance then ends).
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

enum class LogLevel : std::uint8_t { Info, Warning, Error };
using LogSink = std::function<void(LogLevel, const std::string&)>;

struct RelayFigures {
    std::uint64_t instances = 0;        // instances the host opened
    std::uint64_t relayed = 0;          // of them, joined to a peer agent
    std::uint64_t refused = 0;          // answered with REFUSED: no peer agent, or it was refused
    std::uint64_t violations = 0;       // closed for a broken rule, by either side
    std::uint64_t bytesToPeer = 0;      // frames passed from the host to peer agents
    std::uint64_t bytesToHost = 0;      // frames passed from peer agents to the host
    std::uint64_t droppedFromHost = 0;  // host bytes after its instance ended, not passed on
};

class Relay {
public:
    // `folder`: where the peer agents' sockets are (peerFolder()). `log`
    // gets lines at a bounded rate, from any thread of the relay's.
    Relay(std::string folder, LogSink log);
    ~Relay();  // ends the thread and closes every socket
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Starts the relay's thread; false and why when it cannot.
    bool start(std::string& why);

    // A new instance whose host side is `host`; its id.
    std::uint64_t open(std::unique_ptr<HostChannel> host);
    // Bytes the host sent on instance `id`.
    void fromHost(std::uint64_t id, const std::uint8_t* data, std::size_t size);
    // The host's side of `id` closed: its HostChannel is destroyed before this returns.
    void closed(std::uint64_t id);

    RelayFigures figures() const;
    // Instances still open (tests wait on it).
    std::size_t instanceCount() const;

private:
    struct Instance;

    void run();
    void wake();
    // Each with the lock held.
    void connect(Instance& instance);
    void flushToPeer(Instance& instance);
    void end(Instance& instance, const std::string& why, bool violation);
    void log(LogLevel level, channels::LogRate& rate, const std::string& line);
    void readFromPeer(Instance& instance);
    void watch(Instance& instance, bool wantWrite);

    const std::string folder_;
    LogSink log_;
    int epoll_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Instance>> instances_;
    RelayFigures figures_;
    channels::LogRate linkLog_{std::chrono::milliseconds(100)};
    channels::LogRate faultLog_{std::chrono::milliseconds(1000)};
};

}  // namespace VeltroVirtualChannel::rdpplugin
