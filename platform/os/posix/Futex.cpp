/*
 * Turns waits and wakes on an atomic word into futex system calls, with the scope deciding whether
 * the kernel matches waiters within this process or across mappings.
 */
#include "Futex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace veltro::os::detail {

// The kernel reads and compares the word as a plain 32-bit integer, so the atomic may hold nothing
// else.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {
int op(int base, FutexScope scope) {
    return scope == FutexScope::Process ? (base | FUTEX_PRIVATE_FLAG) : base;
}
}  // namespace

bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeoutMs, FutexScope scope) {
    timespec relative{};
    timespec* timeout = nullptr;
    if (timeoutMs != UINT32_MAX) {
        relative.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        // FUTEX_WAIT takes a relative time: 1500 ms becomes 1 s and 500000000 ns.
        relative.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        timeout = &relative;
    }
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op(FUTEX_WAIT, scope), expected, timeout,
                      nullptr, 0);
    return !(rc == -1 && errno == ETIMEDOUT);
}

void futexWakeAll(std::atomic<uint32_t>* word, FutexScope scope) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op(FUTEX_WAKE, scope), INT_MAX, nullptr, nullptr, 0);
}

}  // namespace veltro::os::detail
