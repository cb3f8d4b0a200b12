// Named kernel objects of the user's session: file mappings, events, mutexes
// and conditions that processes meet in by name.
//
// Namespace. A name may start with "Local\"; every name lives in the namespace
// of the current session and user, so agents of two sessions run side by side
// with the same names. The session is the value of the environment variable
// VELTRO_SESSION (letters, digits, '-' and '_', at most 32), or "0" when it is
// unset. On Windows the objects are kernel objects of the session namespace
// "Local\", private to the user (see win32/ObjectNames.h and win32/Security.h).
// On POSIX the objects of a session and user live in the folder
// veltro-u<uid>-s<session> (sessionObjectFolder), created owner-only (0700);
// every object is a file in it, created owner-only (0600). A folder or an
// object that is owned by another user, or is not private, is refused
// (kErrorAccessDenied).
//
// A thread may use another session than its process (setThreadSession): a
// test or a tool that runs two agents in one process gives each its own
// session this way. Threads start in the process's session.
//
// Names. After the optional "Local\" prefix a name has 1 to kMaxObjectNameLength
// characters, each printable ASCII other than '/' and '\'. Any other name is
// refused with kErrorInvalidName; names never become paths in any other way.
//
// Lifetime. As on Windows, an object lives while some process holds it open:
// every holder keeps a shared lock on the object's file, and the last one to
// close it (or the first one to create it again after every holder has died)
// removes it. On POSIX the last object of a session takes its folder with it,
// so that a session that is done leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltro::os {

inline constexpr std::size_t kMaxObjectNameLength = 200;

// True when `name` is usable as the name of a named object.
bool isValidObjectName(std::wstring_view name);

// The folder whose files are the named objects of `session` of the calling
// user, on POSIX: in the user's runtime folder $XDG_RUNTIME_DIR when that is
// an absolute path to a folder of the user closed to everyone else (nobody
// else can make a session folder there first), else in /dev/shm. Empty for a
// session name that is not usable, and on Windows, whose objects live in the
// system's namespace.
std::string sessionObjectFolder(const std::string& session);

// At most 32 letters, digits, '-' or '_' (empty: the process's session): a
// session name is part of object names and of a folder's name.
bool isValidSessionName(const std::string& session);

// Named objects made or opened by the calling thread from now on live in
// `session` (same rules as VELTRO_SESSION); an empty text returns the thread to
// its process's session.
void setThreadSession(const std::string& session);

// Sets the calling thread's session for the lifetime of the object.
class ScopedThreadSession {
public:
    explicit ScopedThreadSession(const std::string& session);
    ~ScopedThreadSession();
    ScopedThreadSession(const ScopedThreadSession&) = delete;
    ScopedThreadSession& operator=(const ScopedThreadSession&) = delete;

private:
    std::string previous_;
};

// Removes the objects of the current session that nobody holds any more (their
// holders all died) and returns how many went. Such an object already counts
// as gone, but on POSIX its file keeps its memory until the name is used
// again; on Windows the system removes it with its last holder (0).
std::size_t removeAbandonedObjects();

enum class WaitResult { Signaled, Timeout, Failed };
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

namespace detail {
class SharedObject;
}

// A view of a file mapping; unmaps on destruction. Move-only.
class MappedView {
public:
    MappedView() = default;
    MappedView(MappedView&& other) noexcept;
    MappedView& operator=(MappedView&& other) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView();

    explicit operator bool() const { return address_ != nullptr; }
    uint8_t* data() const { return static_cast<uint8_t*>(address_); }
    std::size_t size() const { return size_; }
    void unmap();

private:
    friend class FileMapping;
    MappedView(void* address, std::size_t size) : address_(address), size_(size) {}
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// A named file mapping, backed by memory and zero-filled when new. Move-only;
// closes on destruction.
class FileMapping {
public:
    FileMapping();
    // Creates the mapping with `size` bytes, or opens it when it exists; then
    // alreadyExisted() is true and lastError() is kErrorAlreadyExists, and the
    // existing size stays. Empty on failure, with lastError() set.
    static FileMapping createOrOpen(std::wstring_view name, uint64_t size);
    // Opens an existing mapping. Empty when there is none (kErrorFileNotFound).
    static FileMapping open(std::wstring_view name);

    FileMapping(FileMapping&&) noexcept;
    FileMapping& operator=(FileMapping&&) noexcept;
    ~FileMapping();

    explicit operator bool() const;
    bool alreadyExisted() const { return alreadyExisted_; }
    uint64_t size() const;
    // Maps the first `length` bytes for reading and writing. Empty when the
    // mapping is smaller than that (kErrorAccessDenied) or on failure.
    MappedView map(std::size_t length) const;
    void close();

private:
    std::unique_ptr<detail::SharedObject> object_;
    bool alreadyExisted_ = false;
};

// An event, named or unnamed, with manual or automatic reset. Move-only; all
// operations may be called from several threads at once.
class Event {
public:
    Event();
    static Event createUnnamed(bool manualReset, bool initiallySet);
    // Creates the named event or opens it when it exists (then lastError() is
    // kErrorAlreadyExists and the existing event's reset mode and state stay).
    static Event createOrOpen(std::wstring_view name, bool manualReset, bool initiallySet);
    // Opens an existing named event; empty when there is none.
    static Event open(std::wstring_view name);

    Event(Event&&) noexcept;
    Event& operator=(Event&&) noexcept;
    ~Event();

    explicit operator bool() const;
    bool set() const;
    bool reset() const;
    // Waits until the event is set, or for `timeoutMs` (kInfinite: no limit).
    // An automatic-reset event is reset by the wait that sees it set.
    WaitResult wait(uint32_t timeoutMs = kInfinite) const;
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A mutex shared by processes through its name. When its holder dies, the next
// locker gets the lock at once (and is told so) instead of waiting for ever.
class InterprocessMutex {
public:
    enum class LockResult { Acquired, AcquiredFromDeadOwner, Timeout, Failed };

    InterprocessMutex();
    // Creates the mutex or opens it when it exists; not locked by this call.
    static InterprocessMutex createOrOpen(std::wstring_view name);

    InterprocessMutex(InterprocessMutex&&) noexcept;
    InterprocessMutex& operator=(InterprocessMutex&&) noexcept;
    ~InterprocessMutex();

    explicit operator bool() const;
    // Waits at most `timeoutMs` for ownership.
    LockResult lock(uint32_t timeoutMs) const;
    // Releases a lock held by the calling thread; false otherwise.
    bool unlock() const;

private:
    friend class InterprocessCondition;
    struct State;
    std::shared_ptr<State> state_;
};

// A condition shared by processes through its name, used with an
// InterprocessMutex. A notification wakes every waiter. A waiter holds nothing
// of the condition while it waits, so a waiter that dies harms nobody.
class InterprocessCondition {
public:
    InterprocessCondition();
    static InterprocessCondition createOrOpen(std::wstring_view name);

    InterprocessCondition(InterprocessCondition&&) noexcept;
    InterprocessCondition& operator=(InterprocessCondition&&) noexcept;
    ~InterprocessCondition();

    explicit operator bool() const;
    void notifyAll() const;
    // Releases `mutex` (held by the calling thread), waits for a notification or
    // `timeoutMs`, and locks `mutex` again with at most `relockTimeoutMs` of
    // waiting. Returns false when the mutex could not be locked again; the
    // caller then does not hold it.
    bool wait(const InterprocessMutex& mutex, uint32_t timeoutMs, uint32_t relockTimeoutMs) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace veltro::os
