// Owned<Traits>: one system resource (a file descriptor, a kernel handle, a
// socket) held by one object that releases it. Move-only; empty after a move.
// `Traits` says what the resource is:
//   using Native = ...;                  how the system names it
//   static Native empty();               the value that names nothing
//   static bool valid(Native);           whether a value names something
//   static void close(Native) noexcept;  releases a valid one
// Header-only, so that code that links nothing of the seam (a channel
// library) can own its own kind of resource with it.
#pragma once

#include <utility>

namespace veltro::os {

template <typename Traits>
class Owned {
public:
    using Native = typename Traits::Native;

    Owned() = default;
    // Takes `value` over; an invalid value makes an empty owner.
    explicit Owned(Native value) : value_(Traits::valid(value) ? value : Traits::empty()) {}
    Owned(Owned&& other) noexcept : value_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Native get() const { return value_; }
    explicit operator bool() const { return Traits::valid(value_); }
    // Lets go of the resource without releasing it.
    Native release() { return std::exchange(value_, Traits::empty()); }
    // Releases the resource held, then holds `value`.
    void reset(Native value = Traits::empty()) {
        const Native old = std::exchange(value_, Traits::valid(value) ? value : Traits::empty());
        if (Traits::valid(old)) Traits::close(old);
    }

private:
    Native value_ = Traits::empty();
};

}  // namespace veltro::os
