#include "veltro/os/Thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "StopSignals.h"
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"

namespace veltro::os {

bool startDetachedThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        setLastError(kErrorNotEnoughMemory);
        return false;
    }
}

bool watchStopRequests(std::function<void()> onRequest) {
    const sigset_t stopSignals = detail::stopSignals();
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, &before) != 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    // sigwait, not a handler: the request is then handled on an ordinary
    // thread that may take locks and log. The thread blocks until the next
    // signal; it owns nothing, so the process's exit simply ends it.
    const bool started = startDetachedThread([stopSignals, onRequest = std::move(onRequest)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stopSignals, &signal) == 0) onRequest();
        }
    });
    if (!started) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace veltro::os
