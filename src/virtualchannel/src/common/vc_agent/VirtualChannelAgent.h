// The channel agent: the one object that bridges the virtual channel to the
// peer agent and the shared-memory streams of the local client processes.
//
// Locks: which fields each guards, which functions run with one held, and
// the order in which two may be held together, are annotations on the
// declarations below (veltro/os/ThreadSafety.h), checked by the clang build.
// In short: checker, route and info locks before streamsMutex, streamsMutex
// before a stream's mutex and aboutStreamMutex, a stream's mutex before its
// creditMutex, under which no other lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AgentStats.h"
#include "ChannelLibraryStatus.h"
#include "PeerLog.h"
#include "src/virtualchannel/src/common/HvdClientInfoManager.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "src/contracts/SharedNames.h"
#include "src/SharedMemory/src/StreamClaim.h"
#include "VeltroVirtualChannel/VirtualChannel.h"
#include "vc_agent/VCMessage.h"
#include "veltro/Version.h"
#include "veltro/os/Mutex.h"
#include "veltro/os/Time.h"

namespace VirtualChannelAgent {

// Stream directions, seen from the agent.
enum StreamDirection : int32_t {
    STREAM_READ = 0,   // clients write the region; the agent routes it to the peer
    STREAM_WRITE = 1,  // the agent writes what the peer routes; clients read it
    STREAM_NONE = 2,   // no valid direction
};

// The direction of a received stream-type value: 0 and 1 as they are, any
// other value STREAM_NONE.
int32_t directionFromValue(uint32_t value);
// READ <-> WRITE; anything else STREAM_NONE.
int32_t oppositeDirection(uint32_t value);
// "READ", "WRITE", or the empty text.
const char* directionName(uint32_t value);

inline constexpr const char* kAgentVersion = veltro::kVersion;
using veltro::names::kInfoRegionSize;
// A queue that already holds more than this many entries drops its oldest
// before it takes a new one, so it never holds more than one more.
inline constexpr std::size_t kQueueBound = 1000;
// A stream's pending payloads are also bounded by their bytes: a peer that
// routes large payloads to a client that stopped reading costs at most this
// much memory per stream (the newest payload is always kept).
inline constexpr std::size_t kPendingByteBound = 64u * 1024u * 1024u;
// The most streams the agent keeps, the INFO output stream included. Each is a
// region and its kernel objects; requests beyond are refused.
inline constexpr std::size_t kMaxStreams = 256;

// Texts of the peer, checked before they are stored, logged or published: a
// VERSION of at most this many printable ASCII characters, else none is taken.
inline constexpr std::size_t kMaxPeerVersionLength = 64;
// A SUPPORTED_STREAMS list of at most this many bytes, printable ASCII; a
// longer one is not taken and the peer's list counts as unknown.
inline constexpr std::size_t kMaxPeerStreamListLength = 1024;
// No log line carries more than this many bytes of text from outside (an INFO
// request, a path); longer text is cut and the line says how long it was.
inline constexpr std::size_t kMaxLoggedOutsideText = 1024;
// `text` for a log line: as it is when it fits kMaxLoggedOutsideText, else its
// start followed by "... (N bytes)".
std::string loggedText(std::string_view text);
// True when `text` is 1 to `maxLength` printable ASCII characters.
bool isPrintableText(std::string_view text, std::size_t maxLength);

// What the peer and the clients can make the agent hold, in total. The one
// place where these are set: the defaults below, or the bounds given to the
// agent's constructor.
struct AgentBounds {
    // The data areas of all streams' regions together, the INFO output stream
    // included: a creation beyond it is refused as a failed creation. Regions
    // live in the machine's shared memory, which every user shares.
    uint64_t regionBytes = 512ull * 1024u * 1024u;
    // The payloads of all streams that wait for a client to read them: beyond
    // it the oldest payloads, of whichever streams, are dropped first.
    uint64_t pendingBytes = 256ull * 1024u * 1024u;
    // The handles (POSIX: file descriptors) the agent may hold; 0: what the
    // system allows, raised to the most at construction. Each stream holds
    // kHandlesPerStream, so the streams are bounded by it too, and the peer
    // makes at most three quarters of them: the clients' own always fit.
    uint64_t handles = 0;
    // The lines of each kind that the peer causes which are written as they
    // come, before the kind's rate applies (PeerLog.h).
    unsigned peerLogFreeLines = PeerLog::kFreeLines;
};
// The handles one stream holds: its region, named mutex, two conditions and
// its claim (StreamClaim.h), each an object and its session folder.
inline constexpr uint64_t kHandlesPerStream = 10;
// The handles kept for everything but the streams: the log, the channel's
// sockets, the INFO regions, the statistics, libraries.
inline constexpr uint64_t kHandlesKeptForTheProcess = 128;
// The stream checker looks every 500 ms and re-announces a stream that stays
// unconfirmed 3000 ms after its last announcement.
inline constexpr uint32_t kCheckerPauseMs = 500;
// A payload routed to a WRITE stream that has had none for this long is
// written into its region by the receiving thread, when nothing else waits
// and the region takes it at once; payloads that follow closer go through the
// stream's queue and writer thread, which write what has queued meanwhile one
// after the other (into one batch where the reader takes batches).
inline constexpr std::chrono::microseconds kQuietStreamGap{100};
// On tear-down the INFO output stream writes what is still queued for the
// clients ("ChannelDown") for at most this long.
inline constexpr uint64_t kLastNotificationsMs = 3000;
// Of the notifications waiting for the clients, at most this many are the
// peer's doing (its handshakes, its streams): beyond, its oldest goes, so
// that the peer never pushes out what the clients asked for.
inline constexpr std::size_t kPeerNotificationShare = 256;
inline constexpr uint64_t kReannounceAfterMs = 3000;
// Stream announcements leave at least this far apart.
inline constexpr uint32_t kAnnouncementPauseMs = 5;

// Flow control, between agents that both announce it with a CREDIT block in
// their handshake. The receiving agent keeps room for this many messages and
// bytes of each stream the peer writes to it; the sending agent takes a
// client's next message off a stream only while the peer has room for it
// there, so that the client's next write waits in the region exchange instead
// of the far queue dropping. A message larger than the byte room goes alone,
// when nothing else of the stream is on its way. Room comes back with
// CTL_S_CREDIT as the far readers take.
inline constexpr uint32_t kCreditMessages = 256;
inline constexpr uint32_t kCreditBytes = 4u << 20;
// The receiving agent gives room back once a quarter of it is free, or when
// the stream's queue has stayed empty this long with room still to give back.
inline constexpr uint32_t kCreditIdleMs = 2;
// How often a stream looks whether the client that chose its delivery still
// runs.
inline constexpr uint64_t kDeliveryCheckMs = 100;
// Which streams are flow-controlled, by default from their kind: every stream
// but those of the kinds that prefer the newest data (Media,
// GenericUnReliable), which keep dropping their oldest when the far reader
// is slower. A client may ask for the other behaviour ("SetStreamDelivery").
bool keepsAllByDefault(const std::string& name);
// A stream's base name, the name without its last 10 characters: the stream
// belongs to every kind whose name occurs in it.
std::string streamBaseName(const std::string& name);

class StatsPublisher;

class Agent : public VeltroVirtualChannel::Observer, public SharedMemoryObserverI {
public:
    // One stream: a named one-way region paired with the peer's stream of the
    // same name. Always held by shared pointer.
    struct Stream : public SharedMemoryObserverI {
        Agent* agent = nullptr;
        std::string name;
        int32_t type = STREAM_NONE;  // a StreamDirection
        std::shared_ptr<SharedMemoryI> ptrShm;
        // This client type's claim on the name (not for the INFO output
        // stream, whose name is the client's own).
        StreamClaim claim;
        // Set once by StartStreamProcessor, cleared by the agent's destruction.
        // Read without a lock by the region's observer thread.
        std::atomic<bool> processing{false};
        uint32_t size = 0;
        // A payload waiting for the writer: text of the agent's own (a
        // notification), or the route block the peer sent, held as it came
        // without a copy of its payload. `order` counts across all streams,
        // so that the oldest of all can be found.
        struct Pending {
            std::string text;
            std::shared_ptr<const VCDataBlock> route;
            uint64_t order = 0;
            // The connection whose peer is owed its room back once it leaves
            // the queue; 0: none (no flow control).
            uint64_t creditEpoch = 0;
            // A notification: the state it tells of, when it tells one (its
            // key; empty for the others), and whether the peer caused it.
            std::string about = {};
            bool byPeer = false;
            std::string_view bytes() const;
        };
        std::deque<Pending> pending VELTRO_GUARDED_BY(mutex);  // payloads for a WRITE region, oldest first
        // The payload that the writer thread took out of `pending` and is
        // writing into the region: its bytes stay in `pendingBytes` (and the
        // agent's pending budget) until all of it is in the region. The
        // budget may give it up (`dropped`): its bytes leave the stream's
        // `pendingBytes` and count as leaving the agent's total, its write is
        // cancelled (SetWriteCancelled), and the writer stops writing it,
        // counts it and lets go of it at once.
        struct InFlight {
            uint64_t order = 0;
            std::size_t bytes = 0;
            bool active = false;
            bool dropped = false;
            // Whether it still counts as held (in the budget, not given up).
            bool held() const { return active && !dropped; }
        };
        InFlight inFlight VELTRO_GUARDED_BY(mutex);
        std::size_t pendingBytes VELTRO_GUARDED_BY(mutex) = 0; // bytes in `pending` and of `inFlight`
        // Flow control. A READ stream's room at the peer in the connection
        // `epoch` (under `creditMutex`); a WRITE stream's room freed here and
        // not yet given back to the peer of connection `epoch` (under `mutex`).
        struct Credit {
            uint64_t epoch = 0;
            int64_t messages = 0;
            int64_t bytes = 0;
        };
        Credit credit VELTRO_GUARDED_BY(creditMutex);  // READ streams
        Credit owed VELTRO_GUARDED_BY(mutex);          // WRITE streams
        // A READ stream waits for room at the peer (flow-controlled) instead
        // of letting the far queue drop its oldest.
        std::atomic<bool> keepsAll{true};
        // Who chose the delivery against the kind's default: the client
        // process (and its start, so that a reused id is not taken for it);
        // process 0 with `chosen`: a client that did not say who it is.
        struct DeliveryChoice {
            bool chosen = false;
            uint32_t process = 0;
            uint32_t startMark = 0;
            uint64_t checkedMs = 0;  // when the process was last seen running
        };
        DeliveryChoice deliveryChoice VELTRO_GUARDED_BY(deliveryMutex);
        veltro::os::Mutex deliveryMutex;
        // Since when a client's message has waited for room at the peer, in
        // milliseconds since 1970; 0 while none waits.
        std::atomic<uint64_t> waitingForRoomSinceMs{0};
        // The peer routes payloads to it (every stream but the INFO output
        // stream): its pending payloads count in the agent's pending budget.
        bool routed = true;
        // Guards pending, inFlight and pendingBytes, and the stop of `thread`.
        veltro::os::Mutex mutex VELTRO_ACQUIRED_AFTER(Agent::streamsMutex, Agent::routeMutex, Agent::infoMutex);
        std::condition_variable cv;
        // A READ stream's wait for room. It runs on the region's observer
        // thread, which holds the region's observer lock meanwhile, and the
        // stream's start takes `mutex` and then that lock: so the wait has a
        // lock of its own, taken last and with no other lock taken under it.
        veltro::os::Mutex creditMutex VELTRO_ACQUIRED_AFTER(mutex);
        std::condition_variable creditCv;
        // The writes into a WRITE stream's region and the looks whether they
        // were taken. The writer thread holds it meanwhile; the thread that
        // receives a payload for an idle stream writes it in the writer's
        // place when it gets this at once and the region takes the payload
        // without a wait (writeAtOnce), and leaves it to the writer otherwise.
        veltro::os::Mutex regionMutex VELTRO_ACQUIRED_BEFORE(mutex);
        // The bytes of each message written into the region and not yet known
        // to be taken.
        std::vector<std::size_t> untaken VELTRO_GUARDED_BY(regionMutex);
        // A payload went in at once: the writer thread is due to look whether
        // it was taken and to give its room back to the peer.
        bool upkeepDue VELTRO_GUARDED_BY(mutex) = false;
        // The payloads the peer routed to it, for the quiet spells between them.
        veltro::os::QuietGap routedPayloads{kQuietStreamGap};
        std::thread thread;        // WriterProcessingThread of a WRITE stream
        uint64_t createdTick = 0;  // creation or last announcement, milliseconds; under streamsMutex
        StreamStats counters;

        // A client wrote one message into a READ stream's region.
        void onNewMessageReceived(std::string message, SharedMemoryI* source) override;
    };

    // `channel` may be null; the agent does not own it.
    Agent(VeltroVirtualChannel::VirtualChannel* channel, const std::string& name,
          const AgentBounds& bounds = AgentBounds());
    ~Agent() override;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The channel's callbacks.
    void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) override;
    void OnVirtualChannelAvailabilityChange(bool available) override;
    void OnVirtualChannelShutdown() override;
    // An INFO request from a client (the INFO input region's observer thread).
    void onNewMessageReceived(std::string message, SharedMemoryI* source) override;

    void SetVirtualChannel(VeltroVirtualChannel::VirtualChannel* newChannel);
    void requestConnect();
    void requestDisconnect();
    void sendFlushLogs();
    void setConnected();
    void setDisconnected();

    // The client registry, made on the first call; lives until the process ends.
    HvdClientInfoManager* getHvdClientInfoManager();
    std::shared_ptr<Stream> findStream(const std::string& name);

    bool CreateStream(const std::string& name, uint32_t size);
    bool OpenStream(const std::string& name, uint32_t size);
    std::shared_ptr<Stream> CreateInternalStream(const std::string& name, int32_t direction, uint32_t size,
                                                 bool broadcast);
    std::shared_ptr<SharedMemoryI> CreateInternalSharedMemory(const std::string& name, int32_t direction,
                                                              uint32_t size);
    void StartStreamProcessor(const std::shared_ptr<Stream>& stream, bool notify);

    // True when the message was handed to the channel.
    bool SendMessageToChannel(VCMessage& message, bool logCollection);
    void SendMessageToChannelAboutStream(uint8_t code, const std::string& name, uint32_t direction, uint32_t size);
    // Queues the payload of a route block from the peer for a WRITE stream's
    // region, holding the block without a copy.
    void ProcessRoutableMessage(const std::shared_ptr<Stream>& stream, std::shared_ptr<const VCDataBlock> route);
    void LogBinaryData(const uint8_t* bytes, uint32_t length);

    void notifyInfoS(const std::string& message);
    void notifyCurrentProcessId();
    void notifyInvalidStreams();
    void notifyChannelVersion();
    std::string getInvalidStreams();

    // What the agent looks like from outside, for the host and for tests.
    bool isConnected() const { return connected.load(); }
    std::string getPeerVersion();
    std::set<std::string> getSupportedStreams() const { return supportedStreams; }
    std::size_t aboutStreamQueueSize();
    std::size_t streamCount();
    // The bytes of the payloads that wait in all streams the peer routes to.
    std::size_t pendingBytesInTotal() const { return pendingTotal.load(); }

    // The statistics snapshot's text (docs/statistics.md): this agent,
    // the channel library's figures when it gives them, and every stream.
    std::string statisticsText();
    // The channel library's optional figures, asked for with the channel
    // object of the moment (null: none). Set before the channel.
    void setChannelFigures(ChannelFiguresFn figures) { channelFigures.store(figures); }
    // The channel library's state and, when there is no working channel, why;
    // the host reports its load here.
    ChannelLibraryStatus& channelLibraryStatus() { return channelLibrary; }
    // Publishes the statistics at once (after such a report).
    void refreshStatistics();
    // Tells the clients at once whether the channel is up, went down or the
    // agent is ending (the statistics header's channel word).
    void publishChannelState();

    // The names of the two INFO regions of the current client.
    static std::string infoOutputStreamName();
    static std::string infoInputRegionName();
    // Whether `name` is an INFO region or the statistics snapshot of any
    // client type, in any letter case (Windows names objects without regard
    // to case): never a stream.
    static bool isInfoRegionName(const std::string& name);
    // The own stream list as sent to the peer: every name followed by "-".
    std::string supportedStreamsText() const;

private:
    // `byPeer`: the peer asked for it (CTL_S_CREATE, CTL_S_ROUTE).
    bool createOrOpenStream(const std::string& name, uint32_t size, int32_t direction, bool byPeer);
    bool streamRequestAcceptable(const std::string& name, uint32_t size, bool byPeer) VELTRO_REQUIRES(streamsMutex);
    // Logs why `name` from a client or the peer can never be a stream (a line
    // that names it only when it is printable and bounded); false when it can.
    bool refuseStreamName(const std::string& name, std::string_view request);
    // Drops the oldest pending payloads of all streams until `length` more
    // bytes fit the pending budget.
    void makeRoomForPending(std::size_t length) VELTRO_REQUIRES(routeMutex);
    // Removes the oldest payload of a stream, with the line that says so.
    void dropOldestPending(Stream& stream, DropReason reason) VELTRO_REQUIRES(stream.mutex);
    // The line that says a stream's oldest payload gives way to a new one.
    void logPendingFull(const Stream& stream);
    void SendMessageToChannelAboutStreamThread();
    // A control message leaves aboutStreamQueue.
    void forgetQueued(const VCMessage& message) VELTRO_REQUIRES(aboutStreamMutex);
    void CheckStreamStatesThread();
    void WriterProcessingThread(std::shared_ptr<Stream> stream);
    // Writes one payload into the stream's region, again and again while it
    // does not go in, until it has gone in (true) or the stream stopped or
    // the budget gave it up (false, counted).
    bool writeIntoRegion(Stream& stream, std::string_view payload, bool isInfoOutput);
    // Writes a payload routed to an idle WRITE stream (nothing queued or on
    // its way, its writer not writing) into its region at once, on the
    // receiving thread, when the region takes it without a wait: one
    // hand-over less between the peer and the client. False, with nothing
    // written or counted, when the payload is for the writer thread to write.
    bool writeAtOnce(Stream& stream, const Stream::Pending& payload) VELTRO_EXCLUDES(stream.mutex);
    // Counts out the messages of `stream.untaken`: their reader took them.
    static void countTaken(Stream& stream) VELTRO_REQUIRES(stream.regionMutex);
    // A message of `bytes` went into the stream's region: it waits in
    // `untaken` until it is known to be taken.
    static void countWritten(Stream& stream, std::size_t bytes) VELTRO_REQUIRES(stream.regionMutex);
    // Releases the in-flight payload's place in the pending budget.
    void releaseInFlight(Stream& stream) VELTRO_REQUIRES(stream.mutex);
    void writeLastNotifications(Stream& stream);
    // The peer's stream messages, one handler each.
    void onStreamCreate(const VCMessage& message);
    void onStreamCreated(const VCMessage& message);
    void onRoute(const VCMessage& message);
    void onCredit(const VCMessage& message);
    // Waits until the peer has room for `length` more bytes of a READ stream
    // and takes it: at once when the stream or the connection is not
    // flow-controlled. False when the stream stops, the agent ends or the
    // channel goes down meanwhile.
    bool takeCredit(Stream& stream, std::size_t length);
    // Adds a routed payload that left a stream's queue to the room owed to
    // the peer.
    void owe(Stream& stream, uint64_t creditEpoch, std::size_t bytes) VELTRO_REQUIRES(stream.mutex);
    // Gives the room owed to the peer back when it is due (`idle`: the
    // stream's queue is empty and stayed so). Called without the stream's
    // mutex.
    void giveCreditBack(Stream& stream, bool idle) VELTRO_EXCLUDES(stream.mutex);
    // Wakes every stream that waits for room at the peer, after a handshake
    // or the channel's loss.
    void wakeCreditWaiters();
    // Wakes the stream's wait for room, after a change of what it waits for
    // (its stop, its delivery).
    void wakeCreditWaiter(Stream& stream);
    // Takes the flow control a handshake message of the peer announces (or
    // its absence) and starts every stream's room afresh.
    void takePeerCredit(const VCMessage& message);
    void sendConnectReply(uint8_t code);
    void takePeerDetails(const VCMessage& message);
    void sendStreamError(const std::string& name, uint32_t receivedType, uint32_t receivedSize);
    void applyLogPath(const std::string& directory);
    // "SetStreamDelivery": whether a stream that clients write waits for room
    // at the peer ("all") or lets the far side drop its oldest ("newest").
    // `process`: the client that asks, whose end ends the choice (empty: a
    // client that does not say).
    void setStreamDelivery(const std::string& name, const std::string& delivery, const std::string& process);
    // A delivery chosen by a client that has ended goes back to the kind's
    // default; looked at most every kDeliveryCheckMs. Returns who chose the
    // stream's delivery now: its process id, 0 for a client that did not
    // say, -1 for nobody (the kind's default).
    int64_t settleDelivery(Stream& stream);
    void stopConnectionThreads();
    void stopStreams();
    // Appends to a stream's pending queue under its bounds; true when the
    // queue was empty before.
    bool appendPending(Stream& stream, Stream::Pending payload) VELTRO_REQUIRES(stream.mutex);

    VeltroVirtualChannel::VirtualChannel* channel VELTRO_GUARDED_BY(channelMutex) = nullptr;
    std::atomic<bool> channelAvailable{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> previouslyConnected{false};
    std::atomic<bool> terminating{false};
    std::atomic<bool> checkerRunning{false};
    std::atomic<bool> channelUpPending{true};
    veltro::os::Mutex checkerMutex VELTRO_ACQUIRED_BEFORE(streamsMutex);
    std::map<std::string, std::shared_ptr<Stream>> streams VELTRO_GUARDED_BY(streamsMutex);
    veltro::os::Mutex streamsMutex VELTRO_ACQUIRED_BEFORE(aboutStreamMutex);
    const std::string logPrefix;
    const AgentBounds bounds;
    // The lines the peer causes, at a bounded rate.
    PeerLog peerLog{bounds.peerLogFreeLines};
    std::size_t maxStreams = kMaxStreams;      // within the handles; set at construction
    std::size_t maxPeerStreams = kMaxStreams;  // the streams the peer may make, of those
    std::size_t peerStreamCount VELTRO_GUARDED_BY(streamsMutex) = 0;
    // The bytes in `pending` of every routed stream and of the payloads their
    // writers hold, those given up by the budget included until let go
    // (`pendingLeaving`).
    std::atomic<std::size_t> pendingTotal{0};
    std::atomic<std::size_t> pendingLeaving{0};
    std::atomic<uint64_t> pendingOrder{0};     // the order of the next pending payload
    veltro::os::Mutex routeMutex VELTRO_ACQUIRED_BEFORE(streamsMutex);
    // Recursive: a channel may send again from inside SendData. Held around
    // serialisation and SendData only.
    veltro::os::RecursiveMutex channelMutex;
    // The serialised message on its way to the channel, under channelMutex;
    // reused, so that a send allocates nothing once it has grown.
    std::vector<uint8_t> sendBuffer VELTRO_GUARDED_BY(channelMutex);
    veltro::os::Mutex infoMutex VELTRO_ACQUIRED_BEFORE(streamsMutex);
    std::deque<std::shared_ptr<VCMessage>> aboutStreamQueue VELTRO_GUARDED_BY(aboutStreamMutex);
    // The streams whose announcement (CTL_S_CREATE) waits in aboutStreamQueue.
    std::set<std::string> queuedAnnouncements VELTRO_GUARDED_BY(aboutStreamMutex);
    veltro::os::Mutex aboutStreamMutex;
    std::condition_variable aboutStreamCond;
    std::thread aboutStreamThread;
    std::thread checkerThread;
    // Wakes the stream checker from its pause when it is to stop.
    std::condition_variable checkerCond;
    // Serialises the two threads' start in setConnected against their join in
    // setDisconnected, which may run on the channel's thread and the host's
    // main thread at once.
    veltro::os::Mutex threadsMutex VELTRO_ACQUIRED_BEFORE(aboutStreamMutex, checkerMutex);
    std::set<std::string> supportedStreams;
    std::set<std::string> peerSupportedStreams VELTRO_GUARDED_BY(peerMutex);
    std::atomic<bool> peerStreamListKnown{false};
    // Flow control: whether the peer announced it, the room it keeps per
    // stream, and the handshake it belongs to (a new handshake starts every
    // stream's room afresh).
    std::atomic<bool> peerFlowControl{false};
    std::atomic<uint32_t> peerCreditMessages{0};
    std::atomic<uint32_t> peerCreditBytes{0};
    std::atomic<uint64_t> creditEpoch{0};
    std::string peerVersion VELTRO_GUARDED_BY(peerMutex);
    veltro::os::Mutex peerMutex;
    // Serialises SetVirtualChannel calls; the channel's observer registration
    // runs outside channelMutex, so that a channel that waits for its running
    // callbacks in RemoveObserver cannot wait on a callback that waits for
    // channelMutex.
    veltro::os::Mutex channelSwitchMutex VELTRO_ACQUIRED_BEFORE(channelMutex);
    std::shared_ptr<SharedMemoryI> infoSharedMemory;
    std::atomic<HvdClientInfoManager*> clientRegistry{nullptr};
    std::string logPath;  // only the INFO input region's observer thread uses it
    AgentStats counters;
    std::atomic<ChannelFiguresFn> channelFigures{nullptr};
    ChannelLibraryStatus channelLibrary;
    // Publishes statisticsText(); started last and stopped first.
    std::unique_ptr<StatsPublisher> statsPublisher;
};

}  // namespace VirtualChannelAgent
