#include "AgentState.h"

#include <thread>

#include "Checks.h"
#include "src/contracts/SharedNames.h"
#include "veltro/os/ProcessWatch.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

namespace {

// How long a writer whose write was not taken looks at the agent's
// statistics to tell why.
constexpr uint32_t kStatsLookMs = 200;

}  // namespace

// A thread that sleeps until the agent's process ends, then sets `ended`.
class AgentEndWatch {
public:
    // Null when the system gives nothing to wake the thread with.
    static std::unique_ptr<AgentEndWatch> start(veltro::os::Handle process, std::atomic<bool>& ended) {
        auto watch = std::unique_ptr<AgentEndWatch>(new AgentEndWatch(std::move(process), ended));
        if (!watch->watch_) return nullptr;
        watch->thread_ = std::thread([raw = watch.get()] { raw->run(); });
        return watch;
    }
    ~AgentEndWatch() {
        stopping_.store(true);
        watch_.wake();
        if (thread_.joinable()) thread_.join();
    }
    AgentEndWatch(const AgentEndWatch&) = delete;
    AgentEndWatch& operator=(const AgentEndWatch&) = delete;

private:
    AgentEndWatch(veltro::os::Handle process, std::atomic<bool>& ended) : process_(std::move(process)), ended_(ended) {}
    void run() {
        while (!stopping_.load()) {
            if (!watch_.wait({process_.get()}).empty()) {
                ended_.store(true, std::memory_order_release);
                return;
            }
        }
    }

    veltro::os::Handle process_;
    std::atomic<bool>& ended_;
    std::atomic<bool> stopping_{false};
    veltro::os::ProcessWatch watch_;
    std::thread thread_;
};

struct AgentState::Found {
    uint32_t pid = 0;
    PublishedChannelView published;
    // Set by the watch when the process ends, or at once when it had ended
    // already.
    std::atomic<bool> ended{false};
    // The system gave no hold on the process: each look asks whether it
    // still runs.
    bool unwatched = false;
    std::unique_ptr<AgentEndWatch> watch;
};

AgentState::AgentState(std::string clientName, Session session)
    : clientName_(std::move(clientName)), session_(std::move(session)) {}

AgentState::~AgentState() = default;

void AgentState::attach() const {
    std::lock_guard lock(attachMutex_);
    const Found* last = current_.load();
    // The one found runs still (or cannot be watched: each look asks).
    if (last != nullptr && !last->ended.load()) return;
    SessionScope scope(session_);
    if (!scope.status()) return;
    const uint32_t pid = ZEDUzirevizuVovuvi::ProcessIdentifier::holderOf(ZEDUzirevizuVovuvi::toWideString(
        veltro::names::agentObjectName(veltro::names::AgentObject::InstanceMarker, clientName_)));
    // None runs, or it has not said which process it is yet.
    if (pid == 0 || pid == UINT32_MAX || (last != nullptr && last->pid == pid)) return;
    auto found = std::make_unique<Found>();
    found->pid = pid;
    // An agent found running publishes its state before anything else a
    // client attaches to.
    found->published.open(statsRegionName(clientName_));
    veltro::os::Handle process;
    switch (veltro::os::ProcessWatch::open(pid, process)) {
    case veltro::os::ProcessWatch::Opened::Watching:
        found->watch = AgentEndWatch::start(std::move(process), found->ended);
        break;
    case veltro::os::ProcessWatch::Opened::Gone:
        found->ended.store(true);
        break;
    case veltro::os::ProcessWatch::Opened::Failed:
        break;
    }
    found->unwatched = !found->watch && !found->ended.load();
    // The thread of the one before has ended with its process.
    if (!found_.empty()) found_.back()->watch.reset();
    found_.push_back(std::move(found));
    current_.store(found_.back().get(), std::memory_order_release);
}

Status AgentState::ended() const {
    return {VELTRO_E_AGENT_ENDED, "the agent of client " + clientName_ + " ended"};
}

Status AgentState::health() const {
    const Found* agent = current_.load(std::memory_order_acquire);
    if (agent == nullptr || agent->ended.load(std::memory_order_acquire) || agent->unwatched) {
        // None found yet, or the one found ended: look for the next.
        attach();
        agent = current_.load(std::memory_order_acquire);
        if (agent == nullptr || agent->ended.load(std::memory_order_acquire)) return ended();
        if (agent->unwatched) {
            SessionScope scope(session_);
            if (scope.status() && !agentRuns(clientName_)) return ended();
        }
    }
    switch (agent->published.load()) {
    case PublishedChannel::Ending:
        return ended();
    case PublishedChannel::Down:
        break;
    case PublishedChannel::Up:
    case PublishedChannel::NotYetUp:
        return {};
    case PublishedChannel::Unsaid:
        if (heard_.load() != Heard::Down) return {};
        break;
    }
    return {VELTRO_E_CHANNEL_DOWN, "the channel of the agent of client " + clientName_ + " to its peer went down"};
}

bool AgentState::waitsForRoom(const std::string& name) const {
    SessionScope scope(session_);
    if (!scope.status()) return false;
    StatsRegionReader reader;
    if (!reader.open(statsRegionName(clientName_))) return false;
    const auto snapshot = reader.read(false, kStatsLookMs);
    if (!snapshot) return false;
    for (const StatsRecord& record : parseStatsText(snapshot->text)) {
        if (record.kind == "stream" && record.field("name") == name) return record.number("waiting_for_room_ms") > 0;
    }
    return false;
}

}  // namespace veltro::client
