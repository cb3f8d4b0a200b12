// A mutex that processes share by name, as the framework library offers it.
#pragma once

#include <cstdint>
#include <string>

#include "veltro/os/NamedObjects.h"

namespace ZEDUzirevizuVovuvi {

class NamedMutex {
public:
    // How long lock() waits for ownership before it gives up.
    static constexpr uint32_t kLockTimeoutMs = 2000;

    // Creates the mutex of `name` or opens it when it exists. Not locked by
    // this call (an unlock() right after it does nothing). False when the name
    // is refused or the object cannot be made.
    bool create(const std::string& name);
    // Waits at most kLockTimeoutMs. When the holder died holding the lock, the
    // lock passes to the caller at once. False on time-out or when not created.
    bool lock();
    bool lock(uint32_t timeoutMs);
    // Releases the lock held by the calling thread; false when it holds none.
    bool unlock();

    const veltro::os::InterprocessMutex& native() const { return mutex_; }

private:
    veltro::os::InterprocessMutex mutex_;
};

}  // namespace ZEDUzirevizuVovuvi
