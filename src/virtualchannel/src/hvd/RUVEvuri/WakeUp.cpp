#include "WakeUp.h"

#include <mutex>

namespace VeltroVirtualChannel::hvd {

namespace {

struct WakeUpState {
    std::mutex mutex;
    veltro::os::Event event;  // g_hEvent
    bool requestedEarly = false;
    bool closed = false;
};

WakeUpState& state() {
    static WakeUpState* instance = new WakeUpState();  // used by detached threads until the process ends
    return *instance;
}

}  // namespace

void createWakeUpEvent() {
    WakeUpState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.closed || s.event) return;
    s.event = veltro::os::Event::createUnnamed(false, s.requestedEarly);
}

void signalWakeUpEvent() {
    WakeUpState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.event) {
        s.event.set();
    } else if (!s.closed) {
        s.requestedEarly = true;
    }
}

bool waitWakeUpEvent() {
    veltro::os::Event* event = nullptr;
    {
        WakeUpState& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.event) return false;
        event = &s.event;
    }
    // Only the main thread closes the event, after this wait has returned.
    return event->wait() == veltro::os::WaitResult::Signaled;
}

void closeWakeUpEvent() {
    WakeUpState& s = state();
    std::lock_guard lock(s.mutex);
    s.event.close();
    s.closed = true;
}

}  // namespace VeltroVirtualChannel::hvd
