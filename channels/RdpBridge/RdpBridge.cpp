/*
 * Joins the callers of the channel to an I/O thread. Start() checks the settings, prepares the
 * transport for host or endpoint mode and gives it to a new RdpIo, which runs on that thread
 * through runIo(). SendData() checks, copies and queues a message, then wakes the thread where
 * needed; it writes nothing to the transport itself. The same figures_ object goes to RdpIo and is
 * read by figuresLine().
 */
#include "RdpBridge.h"

#include <utility>
#include <vector>

#include "Config.h"
#include "RdpFrames.h"
#include "System.h"

namespace VeltroVirtualChannel::rdpbridge {

// The lambda reaches room_ through `this`, and room_ is constructed after the base class, so the
// callback must not run before this constructor is done.
RdpBridge::RdpBridge(std::string configPath, bool mustExist, std::string clientName)
    : ChannelObject(rdpLogger(), std::move(configPath), mustExist, "rdpbridge-cb",
                    [this](std::uint64_t link, std::uint32_t credit) {
                        if (room_.add(link, credit)) wake();
                    }),
      clientName_(std::move(clientName)) {}

// The call belongs in this destructor: in the base class's one, io_, room_ and figures_ would
// already be destroyed and ioStopped() would no longer reach the override below.
RdpBridge::~RdpBridge() { finish(); }

bool RdpBridge::Start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    // Under the lock, a second Start() finds the object running and succeeds without building
    // another RdpIo.
    if (running()) return true;
    if (!wakeUpReady()) return false;
    const auto refused = [this](const std::string& why) {
        RB_LOG(LOG_ERROR, "not started: " << why);
        return refuse(why);
    };
    if (!validClientName(clientName_)) {
        // Keeps one character more than the limit, so an overlong name still shows as too long
        // while the log line stays short.
        return refused("the client name '" + clientName_.substr(0, CLIENT_NAME_MAX + 1) +
                      "' cannot name the link (1 to 32 of A-Z a-z 0-9 _ . -)");
    }
    if (configPath_.empty()) {
        return refused(std::string("no configuration file; set ") + CONFIG_ENV +
                      " or create the local application-data folder");
    }
    // Read again on each start that gets this far, so an edited file takes effect after a stop and
    // a start.
    const ConfigLoad load = loadConfigFile(configPath_, configMustExist_);
    if (!load.config) return refused(load.error);
    const Config& config = *load.config;
    if (load.defaults) RB_LOG(LOG_WARNING, "no configuration file '" << configPath_ << "': using the defaults (host mode)");

    // One mode fills the first pair, the other the second; the unused pair goes to RdpIo empty.
    // All are locals until then, so a refusal on the way releases what was opened and leaves io_
    // untouched.
    std::unique_ptr<sys::XrdpApi> api;
    std::string apiSocket;
    sys::Socket listener;
    std::string listenPath;
    if (config.mode == Config::Mode::Host) {
        const std::optional<std::string> socket = sys::xrdpApiSocket();
        if (!socket) return refused("not in an xrdp session");
        std::string why;
        api = sys::XrdpApi::load(config.xrdpapi, why);
        if (!api) return refused(why);
        apiSocket = *socket;
        RB_LOG(LOG_INFO, "host mode: channel " << CHANNEL_NAME << " through " << config.xrdpapi << ", chansrv at "
                                               << apiSocket);
    } else {
        const std::string folder = config.socketFolder.empty() ? sys::defaultSocketFolder() : config.socketFolder;
        if (std::string why = sys::checkSocketFolder(folder); !why.empty()) return refused(why);
        listenPath = folder + "/" + clientName_ + ".sock";
        std::string why;
        listener = sys::listenLocal(listenPath, why);
        if (!listener) return refused(why);
    }
    io_ = std::make_unique<RdpIo>(config, clientName_,
                                  RdpIo::Parts{sendBuffer_, callbacks_, *waker_, available_, figures_, room_},
                                  std::move(api), std::move(apiSocket), std::move(listener), std::move(listenPath));
    return runIo([this](const std::atomic<bool>& stop) { io_->run(stop); });
}

// The function given to runIo() uses io_ through `this`, so io_ may go only once that function has
// returned. The next Start() builds a new one.
void RdpBridge::ioStopped() { io_.reset(); }

void RdpBridge::SendData(const uint8_t* data, uint32_t size, bool /*logCollection*/) {
    // A null pointer with size 0 passes: it is an empty message, not an error.
    if (data == nullptr && size != 0) {
        RB_LOG(LOG_ERROR, "SendData: no data for a message of " << size << " bytes; dropped");
        Figures::add(figures_.discarded);
        return;
    }
    // The receiving MessageAssembler breaks on a total above MESSAGE_MAX, so dropping the one
    // message here, before it is copied, spares the link.
    if (size > MESSAGE_MAX) {
        RB_LOG(LOG_ERROR, "SendData: a message of " << size << " bytes exceeds the maximum of " << MESSAGE_MAX
                                                    << "; dropped");
        Figures::add(figures_.discarded);
        return;
    }
    std::vector<std::uint8_t> message(data, data + size);
    // A message queued behind others brings no wake-up of its own. Stalled and Dropped both count
    // as discarded, but only Stalled also wakes the I/O thread.
    switch (sendBuffer_.push(std::move(message), size)) {
        case channels::SendBuffer::Pushed::QueuedFirst:
            wake();
            break;
        case channels::SendBuffer::Pushed::Stalled:
            Figures::add(figures_.discarded);
            wake();
            break;
        case channels::SendBuffer::Pushed::Dropped:
            Figures::add(figures_.discarded);
            break;
        case channels::SendBuffer::Pushed::Queued:
            break;
    }
}

// Each figure is read on its own while the I/O thread may be counting, so the values in one line
// need not belong to the same instant.
std::string RdpBridge::figuresLine() {
    const auto value = Figures::text;
    const Figures& f = figures_;
    return "available=" + std::string(available_.load() ? "1" : "0") + " bytes_out=" + value(f.bytesOut) +
           " bytes_in=" + value(f.bytesIn) + " frames_out=" + value(f.framesOut) + " frames_in=" + value(f.framesIn) +
           " messages_out=" + value(f.messagesOut) + " messages_in=" + value(f.messagesIn) + " opens=" + value(f.opens) +
           " refused_opens=" + value(f.refusedOpens) + " silence_downs=" + value(f.silenceDowns) +
           " broken_links=" + value(f.brokenLinks) + " round_trip_us=" + value(f.roundTripUs) +
           " send_buffer_bytes=" + std::to_string(sendBuffer_.queuedBytes()) + " discarded=" + value(f.discarded);
}

}  // namespace VeltroVirtualChannel::rdpbridge
