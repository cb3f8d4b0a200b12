// The instance marker that names the process holding it, and this process's id.
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"

#include <cstdint>

#include "veltro/os/Process.h"

namespace ZEDUzirevizuVovuvi {

namespace {

// A marker holds its owner's process id in its first four bytes, the lowest first.
uint32_t readHolder(const veltro::os::MappedView& view) {
    uint32_t pid = 0;
    for (std::size_t i = 0; i < sizeof(pid); ++i) pid |= static_cast<uint32_t>(view.data()[i]) << (8 * i);
    return pid;
}

}  // namespace

ProcessIdentifier::ProcessIdentifier(const std::wstring& name)
    : mapping_(veltro::os::FileMapping::createOrOpen(name, sizeof(uint32_t))) {
    if (mapping_) view_ = mapping_.map(sizeof(uint32_t));
    // A marker that exists is held by a live process (one that nobody holds
    // is removed when it is opened): it names that process, not this one.
    if (view_ && mapping_.alreadyExisted()) {
        holder_ = readHolder(view_);
        if (holder_ == 0) holder_ = UINT32_MAX;  // not published yet: its holder is starting
        return;
    }
    if (view_) {
        uint32_t pid = veltro::os::currentProcessId();
        for (std::size_t i = 0; i < sizeof(pid); ++i) view_.data()[i] = static_cast<uint8_t>(pid >> (8 * i));
    }
}

uint32_t ProcessIdentifier::holderOf(const std::wstring& name) {
    veltro::os::FileMapping marker = veltro::os::FileMapping::open(name);
    if (!marker) return 0;
    veltro::os::MappedView view = marker.map(sizeof(uint32_t));
    return view ? readHolder(view) : 0;
}

uint32_t ProcessUtils::getCurrentProcessId() { return veltro::os::currentProcessId(); }

}  // namespace ZEDUzirevizuVovuvi
