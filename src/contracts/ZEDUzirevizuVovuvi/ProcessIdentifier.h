// The instance marker: a named object that tells the other processes of the
// session that an agent runs, for as long as this object lives. It holds the
// process id of its owner.
#pragma once

#include <string>

#include "veltro/os/NamedObjects.h"

namespace ZEDUzirevizuVovuvi {

class ProcessIdentifier {
public:
    explicit ProcessIdentifier(const std::wstring& name);
    ProcessIdentifier(const ProcessIdentifier&) = delete;
    ProcessIdentifier& operator=(const ProcessIdentifier&) = delete;
    // False when the marker could not be published, also when another
    // process already holds it (then heldElsewhere()).
    bool valid() const { return static_cast<bool>(view_) && holder_ == 0; }
    // The process id of another live process that held the marker before
    // this object was made, 0 when none: the marker is then left as it was.
    uint32_t heldElsewhere() const { return holder_; }
    // The process id that the marker `name` holds; 0 when there is none.
    static uint32_t holderOf(const std::wstring& name);

private:
    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
    uint32_t holder_ = 0;
};

class ProcessUtils {
public:
    static uint32_t getCurrentProcessId();
};

}  // namespace ZEDUzirevizuVovuvi
