// Handle: what the system gives a process for one of its objects, owned.
// A file descriptor on POSIX (files, pipes, eventfds, pidfds), a kernel
// HANDLE on Windows (processes, events, mappings, files). Null and
// INVALID_HANDLE_VALUE both count as empty on Windows.
#pragma once

#include <cstdint>

#include "veltro/os/Owned.h"

namespace veltro::os {

#ifdef _WIN32
struct HandleTraits {
    using Native = void*;  // HANDLE
    static Native empty() { return nullptr; }
    static bool valid(Native handle) {
        return handle != nullptr && handle != reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
    }
    static void close(Native handle) noexcept;  // CloseHandle
};
#else
struct HandleTraits {
    using Native = int;  // a file descriptor
    static Native empty() { return -1; }
    static bool valid(Native fd) { return fd >= 0; }
    static void close(Native fd) noexcept;  // close(2)
};
#endif

using Handle = Owned<HandleTraits>;

}  // namespace veltro::os
