// File mappings, events, mutexes and conditions of the POSIX flavour, each
// kept in a named shared object of the session (SharedObject).
#include "veltro/os/NamedObjects.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "Futex.h"
#include "SharedObject.h"
#include "veltro/os/Error.h"
#include "veltro/os/Time.h"

namespace veltro::os {

using detail::FutexScope;
using detail::ObjectKind;
using detail::SharedObject;

// ---------------------------------------------------------------- MappedView

// unmap(); the moves are in common/MappedView.cpp.
void MappedView::unmap() {
    // Clearing the fields makes a second call do nothing.
    if (address_ != nullptr) munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
}

// --------------------------------------------------------------- FileMapping

FileMapping::FileMapping() = default;
FileMapping::FileMapping(FileMapping&&) noexcept = default;
FileMapping& FileMapping::operator=(FileMapping&&) noexcept = default;
FileMapping::~FileMapping() = default;

FileMapping FileMapping::createOrOpen(std::wstring_view name, uint64_t size) {
    FileMapping mapping;
    bool existed = false;
    // Mappings pass no initialiser, unlike the events, mutexes and conditions below: the layout of
    // the memory is left to its users. On failure object_ stays empty and the mapping tests false.
    mapping.object_ = SharedObject::createOrOpen(ObjectKind::Mapping, name, size, nullptr, existed);
    mapping.alreadyExisted_ = existed;
    return mapping;
}

FileMapping FileMapping::open(std::wstring_view name) {
    FileMapping mapping;
    mapping.object_ = SharedObject::open(ObjectKind::Mapping, name);
    return mapping;
}

FileMapping::operator bool() const { return object_ != nullptr; }
uint64_t FileMapping::size() const { return object_ ? object_->size() : 0; }

// The view remembers `length` because munmap needs it again. Failure gives an empty view.
MappedView FileMapping::map(std::size_t length) const {
    if (!object_) {
        setLastError(kErrorInvalidHandle);
        return {};
    }
    void* address = object_->map(length);
    return address != nullptr ? MappedView(address, length) : MappedView();
}

void FileMapping::close() {
    object_.reset();
    alreadyExisted_ = false;
}

// --------------------------------------------------------------------- Event

namespace {

// The layout that the processes sharing a named event agree on. `signaled` is both the state and
// the word the futex sleeps on. wait() takes the reset mode from here, so waiters on the same
// event follow the same mode.
struct EventWord {
    std::atomic<uint32_t> signaled;
    uint32_t manualReset;
};

// The state word lives in the object for a named event and on the heap for an
// unnamed one.
template <typename Word>
struct Mapped {
    // Members are destroyed after the destructor's body, so the memory is unmapped before the
    // object is let go.
    std::unique_ptr<SharedObject> object;
    Word* word = nullptr;
    std::size_t length = 0;
    ~Mapped() {
        if (word != nullptr) munmap(word, length);
    }
};

// A deadline already passed must give 0, since the unsigned subtraction would wrap to a huge wait.
// The cast loses nothing: the deadline was set at most a 32-bit timeout ahead.
uint32_t remainingMs(uint64_t deadline) {
    uint64_t now = tickCount64();
    return now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
}

}  // namespace

struct Event::State {
    Mapped<EventWord> shared;
    EventWord local{};
    // Points to `local` or to the mapped word, so that set(), reset() and wait() need not tell
    // them apart. Moving an Event moves the pointer to its State, and this address stays valid.
    EventWord* word = nullptr;
    // Must fit the word: waits and wakes with different scopes do not find each other.
    FutexScope scope = FutexScope::Process;
};

Event::Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

Event Event::createUnnamed(bool manualReset, bool initiallySet) {
    Event event;
    event.state_ = std::make_shared<State>();
    event.state_->local.signaled.store(initiallySet ? 1 : 0);
    event.state_->local.manualReset = manualReset ? 1 : 0;
    event.state_->word = &event.state_->local;
    return event;
}

namespace {
// Takes over the object and its mapped memory together. On failure `mapped` stays empty, the
// object is destroyed, and the callers return an empty result.
template <typename Word>
bool attach(Mapped<Word>& mapped, std::unique_ptr<SharedObject> object) {
    if (!object) return false;
    void* memory = object->map(sizeof(Word));
    if (memory == nullptr) return false;
    mapped.object = std::move(object);
    mapped.word = static_cast<Word*>(memory);
    mapped.length = sizeof(Word);
    return true;
}
}  // namespace

Event Event::createOrOpen(std::wstring_view name, bool manualReset, bool initiallySet) {
    auto initialise = [&](void* memory) {
        // Placement new starts the atomic's life in the raw shared memory.
        auto* word = new (memory) EventWord{};
        word->signaled.store(initiallySet ? 1 : 0);
        word->manualReset = manualReset ? 1 : 0;
        return true;
    };
    bool existed = false;
    auto state = std::make_shared<State>();
    if (!attach(state->shared, SharedObject::createOrOpen(ObjectKind::Event, name, sizeof(EventWord), initialise,
                                                          existed))) {
        return {};
    }
    state->word = state->shared.word;
    state->scope = FutexScope::Shared;
    Event event;
    event.state_ = std::move(state);
    // Set last, so that no earlier call can overwrite it: the caller learns from lastError()
    // whether the event was there before.
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return event;
}

// Takes no reset mode or first state: both are read from the shared word.
Event Event::open(std::wstring_view name) {
    auto state = std::make_shared<State>();
    if (!attach(state->shared, SharedObject::open(ObjectKind::Event, name))) return {};
    state->word = state->shared.word;
    state->scope = FutexScope::Shared;
    Event event;
    event.state_ = std::move(state);
    return event;
}

Event::operator bool() const { return state_ != nullptr; }

// Setting an event that is already set changes nothing, so two calls before a wait on an
// auto-reset event release one waiter, not two.
bool Event::set() const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    // The store must come before the wake. A waiter that saw 0 but is not yet asleep then finds
    // the word changed, and futexWait returns at once instead of missing the signal.
    state_->word->signaled.store(1, std::memory_order_release);
    // Wakes all waiters for auto-reset events too: they compete for the signal in wait(), one
    // takes it and the others sleep again.
    detail::futexWakeAll(&state_->word->signaled, state_->scope);
    return true;
}

bool Event::reset() const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    // Nobody is woken, as waiters sleep on the value 0 anyway.
    state_->word->signaled.store(0, std::memory_order_release);
    return true;
}

// Each round first tries to take the signal, then sleeps for what is left of the time. A timeout
// of 0 is therefore a plain test of the event, and an event already set is reported however short
// the timeout.
WaitResult Event::wait(uint32_t timeoutMs) const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return WaitResult::Failed;
    }
    EventWord* word = state_->word;
    uint64_t deadline = timeoutMs == kInfinite ? UINT64_MAX : tickCount64() + timeoutMs;
    for (;;) {
        if (word->manualReset != 0) {
            if (word->signaled.load(std::memory_order_acquire) != 0) return WaitResult::Signaled;
        } else {
            uint32_t expected = 1;
            // Testing and clearing in one step lets a single waiter have each signal of an
            // auto-reset event.
            if (word->signaled.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
                return WaitResult::Signaled;
            }
        }
        // Recomputed in each round: with 250 ms, a waiter that wakes after 100 ms and finds the
        // signal taken sleeps for 150 ms more, not another 250.
        uint32_t wait = timeoutMs == kInfinite ? UINT32_MAX : remainingMs(deadline);
        if (wait == 0) return WaitResult::Timeout;
        // The result is not needed. After a time-out the loop looks at the word once more, so a
        // signal that came at the last moment still counts.
        detail::futexWait(&word->signaled, 0, wait, state_->scope);
    }
}

void Event::close() { state_.reset(); }

// --------------------------------------------------------- InterprocessMutex

// A robust, process-shared pthread mutex: when its holder dies the kernel hands
// the lock to the next locker, which learns it from EOWNERDEAD.
struct InterprocessMutex::State {
    Mapped<pthread_mutex_t> shared;
    // The thread of this process that holds the lock through this object; the
    // mutex is only unlocked by its holder.
    std::atomic<std::thread::id> holder{};
};

InterprocessMutex::InterprocessMutex() = default;
InterprocessMutex::InterprocessMutex(InterprocessMutex&&) noexcept = default;
InterprocessMutex& InterprocessMutex::operator=(InterprocessMutex&&) noexcept = default;
// Only the last owner of the State unlocks, and this must happen while the State still has the
// mutex mapped. On a thread that does not hold the lock, unlock() changes nothing.
InterprocessMutex::~InterprocessMutex() {
    // A holder that forgets to unlock releases the lock with its object.
    if (state_ && state_.use_count() == 1) unlock();
}

InterprocessMutex InterprocessMutex::createOrOpen(std::wstring_view name) {
    auto initialise = [](void* memory) {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0) return false;
        // Shared lets other processes lock it, robust makes a holder's death known to the next
        // locker, and error checking makes a second lock by the holder fail instead of blocking on
        // itself.
        bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                  pthread_mutex_init(static_cast<pthread_mutex_t*>(memory), &attributes) == 0;
        // The mutex does not depend on the attributes once it is initialised.
        pthread_mutexattr_destroy(&attributes);
        return ok;
    };
    bool existed = false;
    auto state = std::make_shared<State>();
    if (!attach(state->shared, SharedObject::createOrOpen(ObjectKind::Mutex, name, sizeof(pthread_mutex_t),
                                                          initialise, existed))) {
        return {};
    }
    InterprocessMutex mutex;
    mutex.state_ = std::move(state);
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return mutex;
}

InterprocessMutex::operator bool() const { return state_ != nullptr; }

// Both acquired results mean that the caller now holds the lock and must unlock it; after the
// other two it does not.
InterprocessMutex::LockResult InterprocessMutex::lock(uint32_t timeoutMs) const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return LockResult::Failed;
    }
    // The deadline is on the monotonic clock: a step of the wall clock must
    // neither stretch nor cut short a bounded wait.
    timespec deadline{};
    // pthread_mutex_clocklock wants a point in time, not a duration.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // Nanoseconds must stay below one second or the call rejects the time. At 10.7 s with 1500 ms
    // the sum is 11 s and 1200000000 ns, which becomes 12 s and 200000000 ns. Both parts are below
    // a second, so one carry is enough.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_t* mutex = state_->shared.word;
    int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    LockResult result = LockResult::Failed;
    if (rc == 0) {
        result = LockResult::Acquired;
    } else if (rc == EOWNERDEAD) {
        // The holder died while holding the lock; the data it guarded is made
        // whole by the protocol on top (identifiers, chunk headers).
        pthread_mutex_consistent(mutex);
        // Had the mutex not been marked consistent first, its next unlock would make it unusable
        // for everyone.
        result = LockResult::AcquiredFromDeadOwner;
    } else if (rc == ETIMEDOUT) {
        setLastError(kErrorTimeout);
        return LockResult::Timeout;
    } else {
        // Among others, the holder locking again ends here.
        setLastError(kErrorInvalidHandle);
        return LockResult::Failed;
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see pthread_mutex_clocklock; tell it about the
    // lock, which its unlock wrapper then sees released.
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#endif
    // Written only while the lock is held; unlock() compares it with the calling thread.
    state_->holder.store(std::this_thread::get_id());
    return result;
}

bool InterprocessMutex::unlock() const {
    if (!state_) return false;
    std::thread::id self = std::this_thread::get_id();
    // Refuses any thread but the holder. The holder is cleared before the mutex is released:
    // afterwards another thread could already have locked it and stored its own id, which a late
    // clearing would erase.
    if (!state_->holder.compare_exchange_strong(self, std::thread::id{})) return false;
    return pthread_mutex_unlock(state_->shared.word) == 0;
}

// ----------------------------------------------------- InterprocessCondition

// A sequence number that every notification advances. A waiter reads it while
// it still holds the mutex and sleeps only while it is unchanged, so a
// notification after the waiter's last look at its condition is never lost.
struct InterprocessCondition::State {
    // Only a difference from the value read matters, so the number may wrap.
    Mapped<std::atomic<uint32_t>> shared;
};

InterprocessCondition::InterprocessCondition() = default;
InterprocessCondition::InterprocessCondition(InterprocessCondition&&) noexcept = default;
InterprocessCondition& InterprocessCondition::operator=(InterprocessCondition&&) noexcept = default;
InterprocessCondition::~InterprocessCondition() = default;

InterprocessCondition InterprocessCondition::createOrOpen(std::wstring_view name) {
    auto initialise = [](void* memory) {
        new (memory) std::atomic<uint32_t>(0);
        return true;
    };
    bool existed = false;
    auto state = std::make_shared<State>();
    if (!attach(state->shared, SharedObject::createOrOpen(ObjectKind::Condition, name,
                                                          sizeof(std::atomic<uint32_t>), initialise, existed))) {
        return {};
    }
    InterprocessCondition condition;
    condition.state_ = std::move(state);
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return condition;
}

InterprocessCondition::operator bool() const { return state_ != nullptr; }

void InterprocessCondition::notifyAll() const {
    if (!state_) return;
    // Advanced before the wake, so that a waiter on its way to sleep finds a changed number.
    state_->shared.word->fetch_add(1, std::memory_order_acq_rel);
    detail::futexWakeAll(state_->shared.word, FutexScope::Shared);
}

// The caller holds `mutex` through this very object, else unlock() refuses and the lock stays
// taken during the sleep. A wake-up and a time-out look the same to the caller, which must test
// its condition again. After the sleep, true means that the mutex is held again, false that it
// could not be retaken within `relockTimeoutMs`.
bool InterprocessCondition::wait(const InterprocessMutex& mutex, uint32_t timeoutMs, uint32_t relockTimeoutMs) const {
    if (!state_) return false;
    // Must be read before the unlock. If it is 7 and a notifier makes it 8 between the unlock and
    // the sleep, futexWait finds 8 instead of 7 and returns at once.
    uint32_t sequence = state_->shared.word->load(std::memory_order_acquire);
    mutex.unlock();
    detail::futexWait(state_->shared.word, sequence, timeoutMs, FutexScope::Shared);
    auto result = mutex.lock(relockTimeoutMs);
    // A dead owner's lock counts as held here, and the caller is not told of the death.
    return result == InterprocessMutex::LockResult::Acquired ||
           result == InterprocessMutex::LockResult::AcquiredFromDeadOwner;
}

}  // namespace veltro::os
