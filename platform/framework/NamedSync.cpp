/*
 * Gives processes a mutex and a condition they can share by name, on top of the veltro::os
 * primitives. In both classes create() reports whether the object could be opened.
 */
#include "ZEDUzirevizuVovuvi/NamedCondition.h"
#include "ZEDUzirevizuVovuvi/NamedMutex.h"
#include "veltro/os/Text.h"

namespace ZEDUzirevizuVovuvi {

using veltro::os::InterprocessCondition;
using veltro::os::InterprocessMutex;

bool NamedMutex::create(const std::string& name) {
    mutex_ = InterprocessMutex::createOrOpen(veltro::os::widen(name));
    return static_cast<bool>(mutex_);
}

bool NamedMutex::lock() { return lock(kLockTimeoutMs); }

bool NamedMutex::lock(uint32_t timeoutMs) {
    auto result = mutex_.lock(timeoutMs);
    // A lock taken over from a dead owner counts as held, so the caller must unlock it and may
    // find the guarded data half changed.
    return result == InterprocessMutex::LockResult::Acquired ||
           result == InterprocessMutex::LockResult::AcquiredFromDeadOwner;
}

bool NamedMutex::unlock() { return mutex_.unlock(); }

bool NamedCondition::create(const std::string& name) {
    condition_ = InterprocessCondition::createOrOpen(veltro::os::widen(name));
    return static_cast<bool>(condition_);
}

void NamedCondition::notify() { condition_.notifyAll(); }

bool NamedCondition::timed_wait(NamedMutex& mutex, uint32_t timeoutMs) {
    return condition_.wait(mutex.native(), timeoutMs, NamedMutex::kLockTimeoutMs);
}

}  // namespace ZEDUzirevizuVovuvi
