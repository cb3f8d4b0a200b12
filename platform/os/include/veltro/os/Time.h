#pragma once

#include <cstdint>

namespace veltro::os {

// Milliseconds of a monotonic clock. The 32-bit count wraps after about 49.7
// days; callers subtract tick counts as unsigned values.
uint32_t tickCount();
uint64_t tickCount64();

void sleepMs(uint32_t milliseconds);

}  // namespace veltro::os
