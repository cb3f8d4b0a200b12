// Atomic operations on 32-bit values in shared memory, Win32 flavour.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "veltro/os/Atomic.h"

namespace veltro::os {

// LONG is the 32-bit integer of the interlocked operations.
static_assert(sizeof(LONG) == sizeof(int32_t));

int32_t atomicIncrement(int32_t* address) { return InterlockedIncrement(reinterpret_cast<volatile LONG*>(address)); }
int32_t atomicDecrement(int32_t* address) { return InterlockedDecrement(reinterpret_cast<volatile LONG*>(address)); }
int32_t atomicExchange(int32_t* address, int32_t value) {
    return InterlockedExchange(reinterpret_cast<volatile LONG*>(address), value);
}
int32_t atomicCompareExchange(int32_t* address, int32_t value, int32_t expected) {
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(address), value, expected);
}
int32_t atomicLoad(const int32_t* address) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(address)).load(std::memory_order_acquire);
}
void atomicStore(int32_t* address, int32_t value) {
    std::atomic_ref<int32_t>(*address).store(value, std::memory_order_release);
}

}  // namespace veltro::os
