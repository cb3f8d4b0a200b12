// Watching processes on Windows: WaitForMultipleObjects on a handle per
// process, which the kernel signals when that very process ends, and on an
// event that wakes the waiter. A wait takes 64 handles: beyond 63 processes
// the waiter moves on to the next 63 every 100 ms.
#include "veltro/os/ProcessWatch.h"

#include <windows.h>

#include <algorithm>

namespace veltro::os {

namespace {

constexpr std::size_t kProcessesPerWait = MAXIMUM_WAIT_OBJECTS - 1;
constexpr DWORD kRotationMs = 100;
constexpr DWORD kAfterFailureMs = 10;

}  // namespace

ProcessWatch::Opened ProcessWatch::open(uint32_t pid, Handle& process) {
    process.reset(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process) return Opened::Watching;
    return GetLastError() == ERROR_INVALID_PARAMETER ? Opened::Gone : Opened::Failed;
}

ProcessWatch::ProcessWatch() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

void ProcessWatch::wake() {
    if (wake_) SetEvent(wake_.get());
}

std::vector<std::size_t> ProcessWatch::wait(const std::vector<Handle::Native>& processes) {
    if (window_ >= processes.size()) window_ = 0;
    const std::size_t count = std::min(processes.size() - window_, kProcessesPerWait);
    std::vector<HANDLE> handles{wake_.get()};
    handles.insert(handles.end(), processes.begin() + static_cast<std::ptrdiff_t>(window_),
                   processes.begin() + static_cast<std::ptrdiff_t>(window_ + count));
    const bool rotating = processes.size() > kProcessesPerWait;
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                                rotating ? kRotationMs : INFINITE);
    std::vector<std::size_t> ended;
    if (result == WAIT_TIMEOUT) {
        window_ += kProcessesPerWait;
        return ended;
    }
    if (result == WAIT_FAILED) {
        Sleep(kAfterFailureMs);
        return ended;
    }
    // The first signalled handle ended the wait; the others that have ended
    // by now go in the same answer.
    for (std::size_t i = 1; i < handles.size(); ++i) {
        if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) ended.push_back(window_ + i - 1);
    }
    return ended;
}

}  // namespace veltro::os
