// Futex waits and wakes on a 32-bit word, private to the process or shared
// through a mapping. The one place that talks to the futex system call.
#pragma once

#include <atomic>
#include <cstdint>

namespace veltro::os::detail {

enum class FutexScope { Process, Shared };

// Sleeps while `*word == expected`, for at most `timeoutMs` (no limit when
// `timeoutMs` is the largest value). Returns false only on time-out; a wake-up,
// a changed word or an interruption return true, so callers re-check.
bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeoutMs, FutexScope scope);
void futexWakeAll(std::atomic<uint32_t>* word, FutexScope scope);

}  // namespace veltro::os::detail
