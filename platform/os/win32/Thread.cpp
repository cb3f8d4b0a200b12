#include "veltro/os/Thread.h"

#include <windows.h>

#include <memory>

#include "Handle.h"

namespace veltro::os {

namespace {

DWORD WINAPI threadEntry(void* parameter) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
    (*body)();
    return 0;
}

}  // namespace

// CreateThread itself, not the C runtime's _beginthreadex: the runtime's
// version asks the loader about the thread's module, and so waits for any
// library load in progress in another thread (a channel library that takes
// long to load would hold up the host's watchdog).
bool startDetachedThread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE thread = CreateThread(nullptr, 0, threadEntry, owned.get(), 0, nullptr);
    if (thread == nullptr) {
        detail::keepLastError();
        return false;
    }
    owned.release();  // the thread's now
    CloseHandle(thread);
    return true;
}

}  // namespace veltro::os
