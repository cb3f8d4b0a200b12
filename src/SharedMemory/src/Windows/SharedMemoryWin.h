// The region of the plain exchange, mapped as a named file mapping.
//
// Despite its name this class does not call the Windows API: it maps the
// region and reads the clock through the agent's operating-system seam
// (veltro::os), whose POSIX flavour runs underneath on Linux. The name stays
// that of the agent's class tree.
#pragma once

#include <cstdint>
#include <string>

#include "src/SharedMemory/src/SharedMemoryBase.h"
#include "veltro/os/NamedObjects.h"

class SharedMemoryWin : public SharedMemoryBase {
public:
    SharedMemoryWin() = default;
    // Stops the observer thread and releases the mapping without the zero fill
    // of Close: a mapping left open would keep the named region alive.
    ~SharedMemoryWin() override;

    // Fills the whole region, header and data area, with zeros for every
    // participant, then unmaps it and closes the mapping. The object is not
    // attached again afterwards.
    bool Close() override;

protected:
    uint32_t CurrentTickCount() override;
    // The mapping "Local\" + name, created when it does not exist yet (or only
    // opened when `create` is false), and a view of all of it.
    bool CreateOrOpen(const std::string& regionName, uint32_t size, bool create) override;

    veltro::os::FileMapping mapping;
    veltro::os::MappedView view;
    std::string mappingName;
};
