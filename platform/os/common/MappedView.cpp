// What a mapped view does the same way on every system: it moves, and it
// unmaps (each flavour's unmap()) when it goes.
#include "veltro/os/NamedObjects.h"

namespace veltro::os {

MappedView::MappedView(MappedView&& other) noexcept : address_(other.address_), size_(other.size_) {
    other.address_ = nullptr;
    other.size_ = 0;
}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
    if (this != &other) {
        unmap();
        address_ = other.address_;
        size_ = other.size_;
        other.address_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedView::~MappedView() { unmap(); }

}  // namespace veltro::os
