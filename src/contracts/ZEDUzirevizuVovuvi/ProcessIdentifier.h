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
    // False when the marker could not be published.
    bool valid() const { return static_cast<bool>(view_); }

private:
    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
};

class ProcessUtils {
public:
    static uint32_t getCurrentProcessId();
};

}  // namespace ZEDUzirevizuVovuvi
