#include "veltro/os/Thread.h"

#include <windows.h>

#include <memory>

#include "LastError.h"
#include "veltro/os/Handle.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {

DWORD WINAPI threadEntry(void* parameter) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
    (*body)();
    return 0;
}

// What watchStopRequests was given; set once, before the handler is in place.
std::function<void()>* stopRequestCallback = nullptr;

// The system runs console control handlers on a thread of its own.
BOOL WINAPI stopRequestHandler(DWORD controlType) {
    if (controlType != CTRL_C_EVENT && controlType != CTRL_BREAK_EVENT) return FALSE;
    (*stopRequestCallback)();
    return TRUE;
}

}  // namespace

// CreateThread itself, not the C runtime's _beginthreadex: the runtime's
// version asks the loader about the thread's module, and so waits for any
// library load in progress in another thread (a channel library that takes
// long to load would hold up the host's watchdog).
bool startDetachedThread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const Handle thread(CreateThread(nullptr, 0, threadEntry, owned.get(), 0, nullptr));
    if (!thread) {
        detail::keepLastError();
        return false;
    }
    owned.release();  // the thread's now
    return true;
}

bool watchStopRequests(std::function<void()> onRequest) {
    if (stopRequestCallback != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        detail::keepLastError();
        return false;
    }
    stopRequestCallback = new std::function<void()>(std::move(onRequest));  // lives as long as the process
    if (SetConsoleCtrlHandler(stopRequestHandler, TRUE) == 0) {
        detail::keepLastError();
        return false;
    }
    return true;
}

void nameThisThread(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up so that
    // older systems (and wine) go without the name.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto function = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (function != nullptr) function(GetCurrentThread(), widen(name).c_str());
}

}  // namespace veltro::os
