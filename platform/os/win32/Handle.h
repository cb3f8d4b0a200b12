// Small owners of Windows resources for the Win32 flavour of the seam.
#pragma once

#include <windows.h>

#include <utility>

namespace veltro::os::detail {

// Owns one kernel handle; closes it on destruction. Null and
// INVALID_HANDLE_VALUE both count as empty.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Records the calling thread's Windows error as the seam's last error and
// returns it.
DWORD keepLastError();

}  // namespace veltro::os::detail
