// The statistics snapshot: what the agent's counters say, and its publisher.
#include "StatsPublisher.h"

#include <sstream>
#include <vector>

#include "AgentLog.h"
#include "src/contracts/InfoRequests.h"
#include "VirtualChannelAgent.h"

namespace VirtualChannelAgent {

namespace {

// The most bytes of figures taken from the channel library.
constexpr uint32_t kChannelFiguresCapacity = 1024;

// The library's line, kept on one line of the snapshot whatever it holds.
std::string oneLine(const char* text, uint32_t length) {
    // Line breaks, other control characters and bytes beyond ASCII become spaces, so "a\nb" turns
    // into "a b" and cannot start a new snapshot line. The comparison uses an unsigned byte
    // because char may be signed.
    std::string line(text, length);
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < ' ' || byte > '~') c = ' ';
    }
    return line;
}

}  // namespace

StatsPublisher::StatsPublisher(const std::string& name, Compose compose) : compose_(std::move(compose)) {
    // Without the snapshot objects no thread starts, which is what started() reports; stop() then
    // has nothing to join.
    if (!writer_.create(name)) {
        AGENT_LOG_BARE(LOG_ERROR, "Statistics snapshot could not be made: " << name);
        return;
    }
    thread_ = std::thread(&StatsPublisher::run, this);
}

StatsPublisher::~StatsPublisher() { stop(); }

void StatsPublisher::stop() {
    // The flag is set before the wake, so that the woken thread finds it when it tests its loop
    // condition.
    stopping_.store(true);
    writer_.wake();
    // The test lets stop() be called by hand and again by the destructor.
    if (thread_.joinable()) thread_.join();
}

void StatsPublisher::publishChannel(const std::function<PublishedChannel()>& current) {
    veltro::os::MutexLock lock(channelMutex_);
    // Ending is final: once it has been told, later calls return without even asking for the
    // state.
    if (ending_) return;
    const PublishedChannel state = current();
    ending_ = state == PublishedChannel::Ending;
    writer_.publishChannel(state);
}

void StatsPublisher::run() {
    while (!stopping_.load()) {
        // Composing comes before waiting, so the first snapshot is there without a delay of
        // kStatsRefreshMs.
        writer_.publish(compose_());
        writer_.waitForRequest(kStatsRefreshMs);
    }
}

void Agent::refreshStatistics() {
    if (statsPublisher) statsPublisher->refresh();
}

void Agent::publishChannelState() {
    if (!statsPublisher) return;
    statsPublisher->publishChannel([this] {
        // The order of the tests matters: termination outranks a connection that is still up.
        // Without a connection, the connect count tells a lost channel from one that never came
        // up: 3 connects give Down, 0 give NotYetUp.
        if (terminating.load()) return PublishedChannel::Ending;
        if (connected.load()) return PublishedChannel::Up;
        return counters.connects.load() > 0 ? PublishedChannel::Down : PublishedChannel::NotYetUp;
    });
}

// Builds the whole snapshot as text: a layout line, the agent line, the library's channel line if
// it has one, then one line per stream. The stream lines are composed first, in a buffer of their
// own, because the agent line ahead of them needs totals found in that loop.
std::string Agent::statisticsText() {
    std::vector<std::shared_ptr<Stream>> all;
    {
        // The shared pointers keep the streams alive after the lock is released, so the list is
        // not blocked while the lines are built, and streamsMutex is not held when each stream's
        // own mutex is taken.
        veltro::os::MutexLock lock(streamsMutex);
        all.reserve(streams.size());
        for (const auto& [name, stream] : streams) all.push_back(stream);
    }
    const std::string infoOutput = infoOutputStreamName();
    uint64_t infoSent = 0;
    uint64_t infoDropped = 0;
    std::ostringstream streamLines;
    for (const auto& stream : all) {
        const StreamStats& c = stream->counters;
        std::size_t pendingMessages = 0;
        std::size_t pendingBytes = 0;
        {
            veltro::os::MutexLock lock(stream->mutex);
            // A message in flight has left the queue but still counts as pending: 4 queued and 1
            // in flight give 5. The bytes are read under the same lock, so both figures belong to
            // one moment.
            pendingMessages = stream->pending.size() + (stream->inFlight.held() ? 1 : 0);
            pendingBytes = stream->pendingBytes;
        }
        // Messages that a client began in a READ stream's region and never
        // finished are counted by the region.
        uint64_t byReason[static_cast<std::size_t>(DropReason::Count)];
        uint64_t dropped = 0;
        for (std::size_t r = 0; r < std::size(byReason); ++r) {
            // A stream whose counters are not enabled shows zero here; the region's broken
            // messages are added below regardless.
            byReason[r] = c.enabled ? c.dropped[r].load() : 0;
            if (r == static_cast<std::size_t>(DropReason::WriterDied) && stream->type == STREAM_READ && stream->ptrShm) {
                byReason[r] += stream->ptrShm->BrokenMessages();
            }
            dropped += byReason[r];
        }
        // The info output stream's figures are repeated on the agent line as info_sent and
        // info_dropped. They stay 0 when no stream bears that name.
        if (stream->name == infoOutput) {
            infoSent = c.outMessages.load();
            infoDropped = dropped;
        }
        streamLines << "stream name=" << encodeStatsValue(stream->name) << " direction=" << directionName(stream->type)
                    << " size=" << stream->size << " state=" << (stream->processing.load() ? "started" : "created")
                    << " in_messages=" << c.inMessages.load() << " in_bytes=" << c.inBytes.load()
                    << " out_messages=" << c.outMessages.load() << " out_bytes=" << c.outBytes.load()
                    << " dropped=" << dropped;
        // The index picks both the name and the count, so kDropReasonNames must keep the order of
        // DropReason.
        for (std::size_t r = 0; r < std::size(byReason); ++r) {
            streamLines << " dropped_" << kDropReasonNames[r] << '=' << byReason[r];
        }
        streamLines << " pending_messages=" << pendingMessages << " pending_bytes=" << pendingBytes
                    << " last_message_ms=" << c.lastMessageMs.load();
        if (stream->type == STREAM_WRITE) streamLines << " region_busy=" << c.regionBusy.load();
        if (stream->type == STREAM_READ) {
            // A negative result is written as "default", 0 as "client", and a positive one as its
            // number, so 7 gives delivery_set_by=7.
            const int64_t chooser = settleDelivery(*stream);
            streamLines << " delivery=" << (stream->keepsAll.load() ? veltro::info::kDeliveryAll : veltro::info::kDeliveryNewest)
                        << " delivery_set_by="
                        << (chooser < 0 ? "default" : chooser == 0 ? "client" : std::to_string(chooser))
                        << " waiting_for_room_ms=" << stream->waitingForRoomSinceMs.load();
        }
        streamLines << '\n';
    }

    std::string channelLine;
    std::string channelProblem;
    {
        ChannelFiguresFn figures = channelFigures.load();
        char buffer[kChannelFiguresCapacity];
        // Held over both calls into the library, so that the channel pointer tested here is the
        // one used, and problem() gets the channel it needs kept alive.
        veltro::os::MutexLock lock(channelMutex);
        if (figures != nullptr && channel != nullptr) {
            const uint32_t length = figures(channel, buffer, sizeof buffer);
            // The length is capped at the buffer before the text is read; a length of 0 leaves the
            // channel line out.
            if (length > 0) channelLine = oneLine(buffer, std::min(length, kChannelFiguresCapacity));
        }
        // The library is asked for a problem only while there is no connection, so a connected
        // agent writes no channel_problem.
        if (!connected.load()) channelProblem = channelLibrary.problem(channel);
    }

    std::ostringstream text;
    text << "veltro-stats " << kStatsLayoutVersion << '\n';
    // The state is the first that holds of connected, available and down. Flow control shows "on"
    // only during a connection, whatever peerFlowControl holds otherwise. Free text such as
    // versions passes through encodeStatsValue, while numbers and fixed words are written as they
    // are.
    text << "agent version=" << encodeStatsValue(kAgentVersion) << " published_ms=" << unixTimeMs()
         << " started_ms=" << counters.startedMs.load()
         << " state=" << (connected.load() ? "connected" : channelAvailable.load() ? "available" : "down")
         << " connects=" << counters.connects.load() << " disconnects=" << counters.disconnects.load()
         << " connected_since_ms=" << counters.connectedSinceMs.load() << " streams=" << all.size()
         << " pending_bytes=" << pendingTotal.load() << " info_sent=" << infoSent << " info_dropped=" << infoDropped
         << " info_coalesced=" << counters.infoCoalesced.load()
         << " control_dropped=" << counters.controlDropped.load()
         << " routes_dropped=" << counters.routesDropped.load()
         << " streams_refused=" << counters.streamsRefused.load()
         << " peer_version=" << encodeStatsValue(getPeerVersion())
         << " flow_control=" << (connected.load() && peerFlowControl.load() ? "on" : "off")
         << " channel_library=" << channelLibrary.stateName();
    // This field and the two after it appear only when they have a value, so a reader of the
    // snapshot must cope with their absence.
    if (!channelProblem.empty()) text << " channel_problem=" << encodeStatsValue(channelProblem);
    if (const std::string version = channelLibrary.version(); !version.empty()) {
        text << " channel_library_version=" << encodeStatsValue(version);
    }
    if (const std::string warning = channelLibrary.versionWarning(); !warning.empty()) {
        text << " channel_library_warning=" << encodeStatsValue(warning);
    }
    text << '\n';
    if (!channelLine.empty()) text << "channel " << channelLine << '\n';
    // Each stream line already ends in a line break, so nothing is added between or after them.
    text << streamLines.str();
    return text.str();
}

}  // namespace VirtualChannelAgent
