// Atomic operations on 32-bit values in shared memory, POSIX flavour.
#include "veltro/os/Atomic.h"

namespace veltro::os {

// Returns the value after the change, as does atomicDecrement(); atomicExchange() returns the one
// before it.
int32_t atomicIncrement(int32_t* address) { return __atomic_add_fetch(address, 1, __ATOMIC_SEQ_CST); }
int32_t atomicDecrement(int32_t* address) { return __atomic_sub_fetch(address, 1, __ATOMIC_SEQ_CST); }
int32_t atomicExchange(int32_t* address, int32_t value) {
    return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}
// Returns the value found before the call, so the swap took place exactly when the result equals
// `expected`. On a mismatch the builtin writes the value it found into `expected`.
int32_t atomicCompareExchange(int32_t* address, int32_t value, int32_t expected) {
    __atomic_compare_exchange_n(address, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
int32_t atomicLoad(const int32_t* address) { return __atomic_load_n(address, __ATOMIC_ACQUIRE); }
void atomicStore(int32_t* address, int32_t value) { __atomic_store_n(address, value, __ATOMIC_RELEASE); }

}  // namespace veltro::os
