// The host's wake-up event, g_hEvent: unnamed, automatic reset. runAgent
// creates it and sleeps on it; the shutdown waiter and the client monitor set
// it to end the process.
//
// A request that comes before runAgent has created the event (a launcher that
// signals its shutdown event at once, a client that exits during start-up) is
// remembered: the event is then created already set, so the agent does not
// run on for ever. A request after the event has been closed has no effect.
#pragma once

#include "veltro/os/NamedObjects.h"

namespace VeltroVirtualChannel::hvd {

// Creates g_hEvent (set when a request came earlier).
void createWakeUpEvent();
// Sets g_hEvent, or remembers the request when it does not exist yet.
void signalWakeUpEvent();
// Waits on g_hEvent without time-out; false when it does not exist.
bool waitWakeUpEvent();
// Closes g_hEvent; later requests have no effect.
void closeWakeUpEvent();

}  // namespace VeltroVirtualChannel::hvd
