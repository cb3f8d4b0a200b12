// File mappings, events, mutexes and conditions of the Win32 flavour: kernel
// objects of the session namespace (ObjectNames.h), private to the current
// user (Security.h).
#include "veltro/os/NamedObjects.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "LastError.h"
#include "veltro/os/Handle.h"
#include "ObjectNames.h"
#include "Security.h"
#include "veltro/os/Error.h"
#include "veltro/os/Time.h"

namespace veltro::os {

using detail::keepLastError;

namespace {

// Rights asked for when opening an existing object: what the seam uses, and
// READ_CONTROL for the check of its security.
constexpr DWORD kMappingAccess = FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY | READ_CONTROL;
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL;

// A handle that Create*W returned: when the object existed before, it is used
// only if it is private to the user. Sets `existed`.
Handle acceptCreated(HANDLE raw, bool& existed) {
    existed = false;
    if (raw == nullptr) {
        keepLastError();
        return {};
    }
    Handle handle(raw);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        existed = true;
        if (!detail::isPrivateObject(handle.get())) return {};
    }
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return handle;
}

// A handle that Open*W returned, used only when the object is private.
Handle acceptOpened(HANDLE raw) {
    if (raw == nullptr) {
        const DWORD error = keepLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) setLastError(kErrorFileNotFound);
        return {};
    }
    Handle handle(raw);
    if (!detail::isPrivateObject(handle.get())) return {};
    setLastError(kErrorSuccess);
    return handle;
}

SECURITY_ATTRIBUTES* securityOrFail() {
    SECURITY_ATTRIBUTES* security = detail::privateObjectSecurity();
    if (security == nullptr) setLastError(kErrorAccessDenied);
    return security;
}

// The exact size of a mapping, which the API gives only through ntdll.
struct SectionBasicInformation {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
};
using NtQuerySectionFn = LONG(WINAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);

uint64_t sectionSize(HANDLE section) {
    static const auto query = reinterpret_cast<NtQuerySectionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
    if (query == nullptr) return 0;
    SectionBasicInformation information{};
    SIZE_T written = 0;
    if (query(section, 0 /* SectionBasicInformation */, &information, sizeof(information), &written) < 0) return 0;
    return static_cast<uint64_t>(information.size.QuadPart);
}

}  // namespace

namespace detail {

DWORD keepLastError() {
    const DWORD error = GetLastError();
    setLastError(error);
    return error;
}

// A file mapping: its handle and its size.
class SharedObject {
public:
    SharedObject(Handle handle, uint64_t size) : handle_(std::move(handle)), size_(size) {}
    HANDLE handle() const { return handle_.get(); }
    uint64_t size() const { return size_; }

private:
    Handle handle_;
    uint64_t size_;
};

}  // namespace detail

// ---------------------------------------------------------------- MappedView

// unmap(); the moves are in common/MappedView.cpp.
void MappedView::unmap() {
    if (address_ != nullptr) UnmapViewOfFile(address_);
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
    const std::wstring kernelName = detail::kernelObjectName(name, detail::ObjectKind::Mapping);
    if (kernelName.empty()) return mapping;
    if (size == 0) {
        setLastError(kErrorInvalidParameter);
        return mapping;
    }
    SECURITY_ATTRIBUTES* security = securityOrFail();
    if (security == nullptr) return mapping;
    bool existed = false;
    Handle handle = acceptCreated(CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE,
                                                     static_cast<DWORD>(size >> 32), static_cast<DWORD>(size),
                                                     kernelName.c_str()),
                                  existed);
    if (!handle) return mapping;
    const uint64_t actual = existed ? sectionSize(handle.get()) : size;
    mapping.object_ = std::make_unique<detail::SharedObject>(std::move(handle), actual);
    mapping.alreadyExisted_ = existed;
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return mapping;
}

FileMapping FileMapping::open(std::wstring_view name) {
    FileMapping mapping;
    const std::wstring kernelName = detail::kernelObjectName(name, detail::ObjectKind::Mapping);
    if (kernelName.empty()) return mapping;
    Handle handle = acceptOpened(OpenFileMappingW(kMappingAccess, FALSE, kernelName.c_str()));
    if (!handle) return mapping;
    const uint64_t size = sectionSize(handle.get());
    mapping.object_ = std::make_unique<detail::SharedObject>(std::move(handle), size);
    return mapping;
}

FileMapping::operator bool() const { return object_ != nullptr; }
uint64_t FileMapping::size() const { return object_ ? object_->size() : 0; }

MappedView FileMapping::map(std::size_t length) const {
    if (!object_) {
        setLastError(kErrorInvalidHandle);
        return {};
    }
    // All participants use one size: a view beyond the mapping is refused
    // here, whatever the page rounding below would allow.
    if (length == 0 || (object_->size() != 0 && length > object_->size())) {
        setLastError(kErrorAccessDenied);
        return {};
    }
    void* address = MapViewOfFile(object_->handle(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, length);
    if (address == nullptr) {
        keepLastError();
        return {};
    }
    return MappedView(address, length);
}

void FileMapping::close() {
    object_.reset();
    alreadyExisted_ = false;
}

// --------------------------------------------------------------------- Event

struct Event::State {
    Handle handle;
};

Event::Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

Event Event::createUnnamed(bool manualReset, bool initiallySet) {
    Event event;
    Handle handle(CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr));
    if (!handle) {
        keepLastError();
        return event;
    }
    event.state_ = std::make_shared<State>();
    event.state_->handle = std::move(handle);
    return event;
}

Event Event::createOrOpen(std::wstring_view name, bool manualReset, bool initiallySet) {
    Event event;
    const std::wstring kernelName = detail::kernelObjectName(name, detail::ObjectKind::Event);
    if (kernelName.empty()) return event;
    SECURITY_ATTRIBUTES* security = securityOrFail();
    if (security == nullptr) return event;
    bool existed = false;
    Handle handle = acceptCreated(
        CreateEventW(security, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, kernelName.c_str()), existed);
    if (!handle) return event;
    event.state_ = std::make_shared<State>();
    event.state_->handle = std::move(handle);
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return event;
}

Event Event::open(std::wstring_view name) {
    Event event;
    const std::wstring kernelName = detail::kernelObjectName(name, detail::ObjectKind::Event);
    if (kernelName.empty()) return event;
    Handle handle = acceptOpened(OpenEventW(kEventAccess, FALSE, kernelName.c_str()));
    if (!handle) return event;
    event.state_ = std::make_shared<State>();
    event.state_->handle = std::move(handle);
    return event;
}

Event::operator bool() const { return state_ != nullptr; }

bool Event::set() const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (SetEvent(state_->handle.get()) == 0) {
        keepLastError();
        return false;
    }
    return true;
}

bool Event::reset() const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (ResetEvent(state_->handle.get()) == 0) {
        keepLastError();
        return false;
    }
    return true;
}

WaitResult Event::wait(uint32_t timeoutMs) const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return WaitResult::Failed;
    }
    switch (WaitForSingleObject(state_->handle.get(), timeoutMs == kInfinite ? INFINITE : timeoutMs)) {
    case WAIT_OBJECT_0:
        return WaitResult::Signaled;
    case WAIT_TIMEOUT:
        return WaitResult::Timeout;
    default:
        keepLastError();
        return WaitResult::Failed;
    }
}

void Event::close() { state_.reset(); }

// --------------------------------------------------------- InterprocessMutex

// A named mutex of the kernel. Windows hands the mutex of a holder that ended
// without releasing it to the next waiter, which learns it from
// WAIT_ABANDONED: the same contract as the POSIX flavour's robust mutex.
// Windows mutexes are recursive; this one is not, as on POSIX: a second lock
// by its holder fails instead of counting.
struct InterprocessMutex::State {
    Handle handle;
    // The thread of this process that holds the lock through this object.
    std::atomic<DWORD> holder{0};
};

InterprocessMutex::InterprocessMutex() = default;
InterprocessMutex::InterprocessMutex(InterprocessMutex&&) noexcept = default;
InterprocessMutex& InterprocessMutex::operator=(InterprocessMutex&&) noexcept = default;
InterprocessMutex::~InterprocessMutex() {
    // A holder that forgets to unlock releases the lock with its object.
    if (state_ && state_.use_count() == 1) unlock();
}

InterprocessMutex InterprocessMutex::createOrOpen(std::wstring_view name) {
    InterprocessMutex mutex;
    const std::wstring kernelName = detail::kernelObjectName(name, detail::ObjectKind::Mutex);
    if (kernelName.empty()) return mutex;
    SECURITY_ATTRIBUTES* security = securityOrFail();
    if (security == nullptr) return mutex;
    bool existed = false;
    Handle handle = acceptCreated(CreateMutexW(security, FALSE, kernelName.c_str()), existed);
    if (!handle) return mutex;
    mutex.state_ = std::make_shared<State>();
    mutex.state_->handle = std::move(handle);
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return mutex;
}

InterprocessMutex::operator bool() const { return state_ != nullptr; }

InterprocessMutex::LockResult InterprocessMutex::lock(uint32_t timeoutMs) const {
    if (!state_) {
        setLastError(kErrorInvalidHandle);
        return LockResult::Failed;
    }
    const DWORD self = GetCurrentThreadId();
    if (state_->holder.load() == self) {
        setLastError(kErrorInvalidHandle);
        return LockResult::Failed;
    }
    LockResult result = LockResult::Failed;
    switch (WaitForSingleObject(state_->handle.get(), timeoutMs == kInfinite ? INFINITE : timeoutMs)) {
    case WAIT_OBJECT_0:
        result = LockResult::Acquired;
        break;
    case WAIT_ABANDONED:
        // The holder ended while holding the lock; the data it guarded is
        // made whole by the protocol on top (identifiers, chunk headers).
        result = LockResult::AcquiredFromDeadOwner;
        break;
    case WAIT_TIMEOUT:
        setLastError(kErrorTimeout);
        return LockResult::Timeout;
    default:
        keepLastError();
        return LockResult::Failed;
    }
    state_->holder.store(self);
    return result;
}

bool InterprocessMutex::unlock() const {
    if (!state_) return false;
    DWORD self = GetCurrentThreadId();
    if (!state_->holder.compare_exchange_strong(self, 0)) return false;
    if (ReleaseMutex(state_->handle.get()) == 0) {
        keepLastError();
        return false;
    }
    return true;
}

// ----------------------------------------------------- InterprocessCondition

// A sequence number in a small named mapping ("<name>/c") that every
// notification advances, and one named manual-reset event per sequence value
// ("<name>/e<value in hex>") that exists only while someone waits for that
// value to change.
//
// A waiter reads the number S while it still holds the mutex, creates (or
// opens) the event of S, looks at the number once more and sleeps on the
// event only while it is still S. A notifier advances the number from S to
// S+1 and then sets the event of S if it exists. Whatever the order of the
// two, either the waiter sees S+1 on its second look or the notifier finds
// its event: a notification after the waiter's last look at its data (under
// the mutex) is never lost.
//
// A waiter holds nothing but its handle of the event while it sleeps, so a
// waiter that dies harms nobody; the event goes with its last waiter. A
// notifier that dies between its two steps costs the waiters of S their
// time-out, as a lost wake-up would on any system.
struct InterprocessCondition::State {
    Handle mapping;
    void* view = nullptr;
    std::wstring eventPrefix;  // kernel name of the events, without the value

    ~State() {
        if (view != nullptr) UnmapViewOfFile(view);
    }
    LONG* sequence() const { return static_cast<LONG*>(view); }
    std::wstring eventName(LONG value) const {
        wchar_t digits[12];
        std::swprintf(digits, 12, L"%lx", static_cast<unsigned long>(value));
        return eventPrefix + digits;
    }
};

InterprocessCondition::InterprocessCondition() = default;
InterprocessCondition::InterprocessCondition(InterprocessCondition&&) noexcept = default;
InterprocessCondition& InterprocessCondition::operator=(InterprocessCondition&&) noexcept = default;
InterprocessCondition::~InterprocessCondition() = default;

InterprocessCondition InterprocessCondition::createOrOpen(std::wstring_view name) {
    InterprocessCondition condition;
    const std::wstring kernelName = detail::kernelObjectName(name, detail::ObjectKind::Condition);
    if (kernelName.empty()) return condition;
    SECURITY_ATTRIBUTES* security = securityOrFail();
    if (security == nullptr) return condition;
    bool existed = false;
    Handle handle = acceptCreated(
        CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, sizeof(LONG), (kernelName + L"/c").c_str()),
        existed);
    if (!handle) return condition;
    void* address = MapViewOfFile(handle.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG));
    if (address == nullptr) {
        keepLastError();
        return condition;
    }
    auto state = std::make_shared<State>();
    state->mapping = std::move(handle);
    state->view = address;
    state->eventPrefix = kernelName + L"/e";
    condition.state_ = std::move(state);
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return condition;
}

InterprocessCondition::operator bool() const { return state_ != nullptr; }

void InterprocessCondition::notifyAll() const {
    if (!state_) return;
    const LONG previous = InterlockedIncrement(state_->sequence()) - 1;
    Handle waiters(OpenEventW(EVENT_MODIFY_STATE, FALSE, state_->eventName(previous).c_str()));
    if (waiters) SetEvent(waiters.get());
}

bool InterprocessCondition::wait(const InterprocessMutex& mutex, uint32_t timeoutMs, uint32_t relockTimeoutMs) const {
    if (!state_) return false;
    const LONG seen = InterlockedCompareExchange(state_->sequence(), 0, 0);
    mutex.unlock();
    bool existed = false;
    Handle event = acceptCreated(
        CreateEventW(detail::privateObjectSecurity(), TRUE, FALSE, state_->eventName(seen).c_str()), existed);
    if (InterlockedCompareExchange(state_->sequence(), 0, 0) == seen) {
        if (event) {
            WaitForSingleObject(event.get(), timeoutMs == kInfinite ? INFINITE : timeoutMs);
        } else {
            // No event to sleep on: look at the number now and then instead.
            const uint64_t deadline = tickCount64() + timeoutMs;
            while (InterlockedCompareExchange(state_->sequence(), 0, 0) == seen && tickCount64() < deadline) {
                Sleep(1);
            }
        }
    }
    event.reset();
    const auto result = mutex.lock(relockTimeoutMs);
    return result == InterprocessMutex::LockResult::Acquired ||
           result == InterprocessMutex::LockResult::AcquiredFromDeadOwner;
}

// The system removes a kernel object with its last holder: nothing is left.
std::size_t removeAbandonedObjects() { return 0; }

}  // namespace veltro::os
