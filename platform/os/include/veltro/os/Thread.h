// Threads that nobody joins: the host's shutdown waiter, initialisation
// thread and watchdog. (Threads that their owner joins are std::thread.)
#pragma once

#include <functional>

namespace veltro::os {

// Runs `body` on a new thread of its own and lets it go: default attributes,
// no handle kept (CreateThread on Windows). False, with lastError() set, when
// no thread could be started; `body` then never runs.
bool startDetachedThread(std::function<void()> body);

// Names the calling thread for debuggers (at most 15 characters shown),
// where the system allows it.
void nameThisThread(const char* name);

}  // namespace veltro::os
