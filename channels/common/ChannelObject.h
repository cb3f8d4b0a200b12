// What every channel object of ours has around its link, whatever the link:
// the wake-up of its I/O thread, the send buffer, the callback queue, the
// availability flag, and the I/O thread's start and stop. SockBridge and
// RdpBridge derive from it and add their link.
//
// Contract. The derived class starts its I/O thread with runIo() from
// Start (under lifecycleMutex_, after its checks, or refuse() with the
// reason); Stop() sets the thread's stop flag, wakes and joins it, then
// calls ioStopped() so that the derived class lets go of what the thread
// used. The derived destructor calls finish(), which stops both threads
// while the derived members that their work reaches (a callback may call
// SendData) still live. AddObserver and
// RemoveObserver are the callback queue's; wake() may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CallbackQueue.h"
#include "ChannelCounters.h"
#include "Net.h"
#include "SendBuffer.h"
#include "VeltroVirtualChannel/VirtualChannel.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace VeltroVirtualChannel::channels {

class ChannelObject : public VirtualChannel {
public:
    ~ChannelObject() override;
    ChannelObject(const ChannelObject&) = delete;
    ChannelObject& operator=(const ChannelObject&) = delete;

    void AddObserver(Observer* observer) override;
    void RemoveObserver(Observer* observer) override;
    // True while the link is up.
    bool IsAvailable() const override;
    // Closes the link and stops the I/O thread; observers stay. Start may be
    // called again. Refused (an error line) from the I/O thread itself.
    void Stop() override;
    // Why the last Start failed; empty after one that succeeded.
    const std::string& startFailure() const { return startFailure_; }
    // The object's figures as one line of "key=value" fields (each library's
    // README, "Figures").
    virtual std::string figuresLine() = 0;
    // What keeps a started channel from its peer now; empty while the link
    // is up (or before any failure).
    std::string problem() const;

protected:
    // Reads its configuration from `configPath` on Start; a missing file
    // means the defaults unless `mustExist`. `callbackThread` names the
    // callback thread; `handedOn` as CallbackQueue's.
    ChannelObject(Nyx::nyxlogger::Logger* logger, std::string configPath, bool mustExist, const char* callbackThread,
                  std::function<void(std::uint64_t, std::uint32_t)> handedOn = {});
    // The figures whose problem line problem() reads.
    virtual const ChannelCounters& counters() const = 0;

    // Start's common checks: true when the I/O thread runs already.
    bool running() const { return ioThread_.joinable(); }
    // False after an error line when there is no wake-up for the I/O thread.
    bool wakeUpReady();
    // Keeps `why` for startFailure() and returns false (the caller has said
    // why in the log).
    bool refuse(const std::string& why);
    // Starts the I/O thread with `body`, which returns once its flag is set
    // and the waker woken. False (refused) when no thread could be started.
    bool runIo(std::function<void(const std::atomic<bool>& stop)> body);
    // After the I/O thread has ended.
    virtual void ioStopped() {}
    // Stop(), then the callback queue's shutdown (the shutdown report last).
    // Once; the derived destructor's first step.
    void finish();
    void wake();

    Nyx::nyxlogger::Logger* const logger_;
    const std::string configPath_;
    const bool configMustExist_;
    std::unique_ptr<net::Waker> waker_;  // wakes the I/O thread; outlives both threads
    std::atomic<bool> available_{false};
    SendBuffer sendBuffer_;
    CallbackQueue callbacks_;
    std::mutex lifecycleMutex_;  // Start, Stop, destruction
    std::string startFailure_;   // under lifecycleMutex_, until Start returns

private:
    std::thread ioThread_;
    std::atomic<bool> stopIo_{false};
    bool finished_ = false;
};

}  // namespace VeltroVirtualChannel::channels
