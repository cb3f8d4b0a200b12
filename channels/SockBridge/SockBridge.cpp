/*
 * Joins the channel's public calls to its I/O loop. Start loads the configuration and then the
 * secret, builds an IoLoop over the shared buffers, and hands its run() to runIo; a failure on the
 * way ends in a refusal with its reason. SendData first offers a message to Outbound for writing
 * on the caller's thread, and queues it in the send buffer when that declines. Both paths share
 * the outbound state and counters with the loop, and the figures line reads those counters.
 */
#include "SockBridge.h"

#include <exception>
#include <thread>
#include <utility>

#include "Config.h"
#include "FrameCodec.h"
#include "IoLoop.h"
#include "Log.h"
#include "Net.h"
#include "Secret.h"
#include "Wire.h"

namespace VeltroVirtualChannel::sockbridge {

SockBridge::SockBridge(std::string configPath, bool mustExist)
    : ChannelObject(sockLogger(), std::move(configPath), mustExist, "sockbridge-cb") {}

// Called here because this class's own members are destroyed as soon as this body ends, before the
// base destructor runs.
SockBridge::~SockBridge() { finish(); }

bool SockBridge::Start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    // Starting twice succeeds without reading the configuration or the secret again; changes to
    // either file need a stop first.
    if (running()) return true;
    if (!wakeUpReady()) return false;
    if (configPath_.empty()) {
        SB_LOG(LOG_ERROR, "not started: no configuration file; set " << CONFIG_ENV
                                                                     << " or create the local application-data folder");
        return refuse(std::string("no configuration file; set ") + CONFIG_ENV +
                      " or create the local application-data folder");
    }
    ConfigLoad load = loadConfigFile(configPath_, configMustExist_);
    if (!load.config) {
        SB_LOG(LOG_ERROR, "not started: " << load.error);
        return refuse(load.error);
    }
    const Config& config = *load.config;
    if (load.defaults) {
        SB_LOG(LOG_WARNING, "no configuration file '" << configPath_ << "': using the defaults, "
                                                      << (config.mode == Config::Mode::Listen ? "listen on " : "connect to ")
                                                      << endpointText(config.address, config.port));
    }
    SecretLoad secret = loadSecretFile(config.secretPath);
    if (!secret.secret) {
        SB_LOG(LOG_ERROR, "refusing to connect: " << secret.error);
        return refuse(secret.error);
    }
    SB_LOG(LOG_INFO, "starting: " << (config.mode == Config::Mode::Listen ? "listen on " : "connect to ")
                                  << endpointText(config.address, config.port) << " (configuration '"
                                  << configPath_ << "')");
    try {
        // The loop takes its own copy of the configuration and a share of the secret, so both
        // outlive this function's locals. The buffers, waker and counters go in by reference and
        // must outlive the loop.
        io_ = std::make_unique<IoLoop>(config, secret.secret, sendBuffer_, outbound_, callbacks_, *waker_, available_, stats_);
    } catch (const std::exception& error) {
        SB_LOG(LOG_ERROR, "not started: " << error.what());
        return refuse(error.what());
    }
    return runIo([this](const std::atomic<bool>& stop) { io_->run(stop); });
}

// The function given to runIo dereferences io_, so this may run only once run() has returned.
void SockBridge::ioStopped() { io_.reset(); }

void SockBridge::SendData(const uint8_t* data, uint32_t size, bool /*logCollection: one connection carries all*/) {
    // A null pointer with size 0 passes: it is an empty message, not an error.
    if (data == nullptr && size != 0) {
        SB_LOG(LOG_ERROR, "SendData: no data for a message of " << size << " bytes; dropped");
        return;
    }
    if (size > MAX_FRAME_SIZE) {
        SB_LOG(LOG_ERROR, "SendData: a message of " << size << " bytes exceeds the maximum of " << MAX_FRAME_SIZE
                                                    << "; dropped");
        ChannelStats::add(stats_.discarded, 1);
        return;
    }
    // The message's one copy, made outside the buffer's lock, with room for
    // the headers and the tag: whoever writes it frames and seals it there.
    std::vector<std::uint8_t> frame = makeOutgoing(data, size);
    // Declined leaves the frame untouched, so it can still be queued below. Left means Outbound
    // has already taken it; queuing it as well would send it twice, so only the I/O thread is
    // woken to finish the write or report the failure.
    switch (outbound_.sendNow(frame)) {
        case Outbound::Sent::Written:
            return;
        case Outbound::Sent::Left:
            wake();
            return;
        case Outbound::Sent::Declined:
            break;
    }
    // The frame moves into the queue. A plain Queued result needs no wake-up, which spares one per
    // message in a burst, while QueuedFirst must wake the I/O thread because it may be blocked in
    // its poll. Stalled and Dropped both count the message as discarded, but only Stalled wakes
    // the thread.
    switch (sendBuffer_.push(std::move(frame), size)) {
        case SendBuffer::Pushed::QueuedFirst:
            wake();
            break;
        case SendBuffer::Pushed::Stalled:
            ChannelStats::add(stats_.discarded, 1);
            wake();
            break;
        case SendBuffer::Pushed::Dropped:
            ChannelStats::add(stats_.discarded, 1);
            break;
        case SendBuffer::Pushed::Queued:
            break;
    }
}

std::string SockBridge::figuresLine() {
    const auto value = ChannelStats::text;
    // Read once, so that the connections and reconnects figures agree. The other counters are read
    // one after another while traffic may go on, so the line is not a single snapshot.
    const std::uint64_t connections = stats_.connections.load();
    const std::string address = stats_.address();
    return "available=" + std::string(available_.load() ? "1" : "0") + " bytes_out=" + value(stats_.bytesOut) +
           " frames_out=" + value(stats_.framesOut) +
           " sent_at_once=" + value(stats_.sentAtOnce) + " bytes_in=" + value(stats_.bytesIn) +
           " frames_in=" + value(stats_.framesIn) + " delivered_at_once=" + value(stats_.deliveredAtOnce) +
           " send_buffer_bytes=" + std::to_string(sendBuffer_.queuedBytes()) +
           " send_buffer_capacity=" + std::to_string(SEND_BUFFER_SIZE) + " connections=" + std::to_string(connections) +
           " reconnects=" + std::to_string(connections > 0 ? connections - 1 : 0) +
           " refused=" + value(stats_.refused) + " failed_handshakes=" + value(stats_.failedHandshakes) +
           " discarded=" + value(stats_.discarded) + " received_discarded=" + value(stats_.receivedDiscarded) +
           (address.empty() ? "" : " " + address);
}

}  // namespace VeltroVirtualChannel::sockbridge
