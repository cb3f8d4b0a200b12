// A condition that processes share by name, used with a NamedMutex.
#pragma once

#include <cstdint>
#include <string>

#include "NamedMutex.h"
#include "veltro/os/NamedObjects.h"

namespace ZEDUzirevizuVovuvi {

class NamedCondition {
public:
    bool create(const std::string& name);
    // Wakes every process and thread that waits on the condition.
    void notify();
    // Releases `mutex` (held by the caller), waits for a notification or
    // `timeoutMs`, and returns with `mutex` held again. A notification that
    // comes after the caller last looked at its data, while it still held the
    // mutex, is never lost. False when the mutex could not be locked again
    // within NamedMutex::kLockTimeoutMs; the caller then does not hold it.
    bool timed_wait(NamedMutex& mutex, uint32_t timeoutMs);

private:
    veltro::os::InterprocessCondition condition_;
};

}  // namespace ZEDUzirevizuVovuvi
