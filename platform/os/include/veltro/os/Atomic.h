// Atomic operations on 32-bit fields that other processes share through a
// mapping. Each is a full barrier, like the interlocked operations of Windows.
#pragma once

#include <cstdint>

namespace veltro::os {

// Returns the value after the increment.
int32_t atomicIncrement(int32_t* address);
// Returns the value after the decrement.
int32_t atomicDecrement(int32_t* address);
// Stores `value` and returns the value before.
int32_t atomicExchange(int32_t* address, int32_t value);
// Stores `value` only when the field holds `expected`; returns the value
// before either way (equal to `expected` when the store happened).
int32_t atomicCompareExchange(int32_t* address, int32_t value, int32_t expected);
// Reads the field with acquire ordering.
int32_t atomicLoad(const int32_t* address);
// Writes the field with release ordering.
void atomicStore(int32_t* address, int32_t value);

}  // namespace veltro::os
