// Mutexes that the thread-safety analysis can follow (ThreadSafety.h): a
// plain and a recursive one, and the lock that holds one for a scope.
//
// A condition variable waits on the lock's native() std::unique_lock. Its
// predicate runs with the mutex held, which the analysis cannot see through
// the standard library: a predicate that reads guarded fields says so with
// VELTRO_REQUIRES after its parameter list.
#pragma once

#include <mutex>

#include "veltro/os/ThreadSafety.h"

namespace veltro::os {

template <class Native>
class VELTRO_CAPABILITY("mutex") BasicMutex {
public:
    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() VELTRO_ACQUIRE() { native_.lock(); }
    // True when it was free and is now held; never waits.
    bool try_lock() VELTRO_TRY_ACQUIRE(true) { return native_.try_lock(); }
    void unlock() VELTRO_RELEASE() { native_.unlock(); }
    Native& native() VELTRO_RETURN_CAPABILITY(this) { return native_; }

private:
    Native native_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex from construction to the end of the scope.
template <class Native>
class VELTRO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(BasicMutex<Native>& mutex) VELTRO_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() VELTRO_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // For a condition variable's wait, which releases the mutex meanwhile
    // and holds it again when it returns.
    std::unique_lock<Native>& native() { return lock_; }

private:
    std::unique_lock<Native> lock_;
};

}  // namespace veltro::os
