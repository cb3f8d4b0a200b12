// A child process on Windows: waited for on its process handle, which the
// system signals when it ends; ended with TerminateProcess.
#include "veltro/os/Child.h"

#include <windows.h>

#include <algorithm>

namespace veltro::os {

namespace {

DWORD waitMs(std::chrono::milliseconds bound) {
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(bound.count(), 0, INFINITE - 1));
}

}  // namespace

Handle Child::holdUntilEnd(StartedProcess& started) { return std::move(started.process); }

bool Child::exited() {
    if (id_ == 0 || status_) return true;
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ExitStatus status;
    if (killedBy_ != 0) {
        status.signal = killedBy_;
        status.code = 128 + killedBy_;
    } else if (GetExitCodeProcess(process_.get(), &code) != 0) {
        status.code = static_cast<int>(code);
    } else {
        status.code = 1;
        status.systemError = GetLastError();
    }
    status_ = status;
    return true;
}

std::optional<ExitStatus> Child::waitFor(std::chrono::milliseconds bound) {
    if (!exited()) WaitForSingleObject(process_.get(), waitMs(bound));
    exited();
    return status_;
}

// Windows has no signals: any of them ends the child at once.
void Child::signal(int signalNumber) {
    if (exited()) return;
    if (TerminateProcess(process_.get(), 128 + static_cast<UINT>(signalNumber)) != 0) killedBy_ = signalNumber;
}

}  // namespace veltro::os
