#include "ChannelObject.h"

#include <exception>
#include <utility>

namespace VeltroVirtualChannel::channels {

using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_INFO;

ChannelObject::ChannelObject(Nyx::nyxlogger::Logger* logger, std::string configPath, bool mustExist,
                             const char* callbackThread, std::function<void(std::uint64_t, std::uint32_t)> handedOn)
    : logger_(logger),
      configPath_(std::move(configPath)),
      configMustExist_(mustExist),
      sendBuffer_(logger),
      callbacks_(logger, callbackThread, [this] { wake(); }, std::move(handedOn)) {
    int error = 0;
    if (!net::startUp(error)) {
        NYX_LOG(logger_, LOG_ERROR, "sockets unavailable: " << net::errorText(error));
    } else {
        waker_ = std::make_unique<net::Waker>();
        if (!waker_->valid()) NYX_LOG(logger_, LOG_ERROR, "no wake-up for the I/O thread: " << net::errorText(waker_->error()));
    }
}

ChannelObject::~ChannelObject() { finish(); }

void ChannelObject::finish() {
    if (finished_) return;
    finished_ = true;
    Stop();
    callbacks_.shutdown();
    NYX_LOG(logger_, LOG_INFO, "channel destroyed");
}

void ChannelObject::AddObserver(Observer* observer) { callbacks_.addObserver(observer); }

void ChannelObject::RemoveObserver(Observer* observer) { callbacks_.removeObserver(observer); }

bool ChannelObject::IsAvailable() const { return available_.load(); }

std::string ChannelObject::problem() const { return available_.load() ? std::string() : counters().problem(); }

bool ChannelObject::wakeUpReady() {
    if (waker_ && waker_->valid()) return true;
    NYX_LOG(logger_, LOG_ERROR, "not started: no wake-up for the I/O thread");
    return refuse("no wake-up for the I/O thread");
}

bool ChannelObject::refuse(const std::string& why) {
    startFailure_ = why;
    return false;
}

bool ChannelObject::runIo(std::function<void(const std::atomic<bool>& stop)> body) {
    try {
        stopIo_ = false;
        ioThread_ = std::thread([this, run = std::move(body)] { run(stopIo_); });
    } catch (const std::exception& error) {
        NYX_LOG(logger_, LOG_ERROR, "not started: " << error.what());
        ioStopped();
        return refuse(error.what());
    }
    startFailure_.clear();
    return true;
}

void ChannelObject::Stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!ioThread_.joinable()) return;
    if (std::this_thread::get_id() == ioThread_.get_id()) {
        // A callback that the I/O thread runs cannot wait for that thread.
        NYX_LOG(logger_, LOG_ERROR, "Stop: called from inside a callback on the I/O thread; not stopped");
        return;
    }
    stopIo_ = true;
    wake();
    ioThread_.join();
    ioStopped();
    stopIo_ = false;
    available_.store(false);
    NYX_LOG(logger_, LOG_INFO, "stopped");
}

void ChannelObject::wake() {
    if (waker_) waker_->wake();
}

}  // namespace VeltroVirtualChannel::channels
