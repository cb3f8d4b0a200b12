// The one failure shape of the project's own code: a Status is ok, or a code
// and the reason in words; a Result<T> is a value, or the Status that says
// why there is none. The codes are the seam's (Error.h), which keep their
// Windows values: a caller that logs "the Windows error code" logs code().
//
// (Calls that stand in for a Windows API call keep that call's shape and set
// lastError(), Error.h; outcomes that a caller switches on, such as a wait's,
// are enums of their own, not failures.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "veltro/os/Error.h"

namespace veltro::os {

class [[nodiscard]] Status {
public:
    // Ok.
    Status() = default;
    // A failure: `code` is never kErrorSuccess (it becomes
    // kErrorInvalidParameter), `reason` a line that names what failed.
    static Status failure(uint32_t code, std::string reason) {
        return Status(code == kErrorSuccess ? kErrorInvalidParameter : code, std::move(reason));
    }

    // A failure of a system call: its code as the seam's (errorFromSystem),
    // the system's own words (systemErrorText) as the reason.
    static Status systemFailure(uint32_t systemCode) {
        return failure(errorFromSystem(systemCode), systemErrorText(systemCode));
    }

    bool ok() const { return code_ == kErrorSuccess; }
    explicit operator bool() const { return ok(); }
    uint32_t code() const { return code_; }
    // Empty when ok.
    const std::string& reason() const { return reason_; }

private:
    Status(uint32_t code, std::string reason) : code_(code), reason_(std::move(reason)) {}
    uint32_t code_ = kErrorSuccess;
    std::string reason_;
};

template <class T>
class [[nodiscard]] Result {
public:
    // A value.
    Result(T value) : value_(std::move(value)) {}  // implicit, so that a function returns either
    // No value, and why: `status` is a failure (an ok one becomes
    // kErrorInvalidParameter with no reason).
    Result(Status status)  // implicit, so that a function returns either
        : status_(status.ok() ? Status::failure(kErrorInvalidParameter, {}) : std::move(status)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Ok, or why there is no value.
    const Status& status() const { return status_; }

    // The value; only when ok().
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace veltro::os
