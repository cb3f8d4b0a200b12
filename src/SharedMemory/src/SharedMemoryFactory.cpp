/*
 * Maps a kind to a new region object and screens region names byte by byte before checking the
 * longest object name derived from them.
 */
#include <memory>

#include "MultipleWritersOneReaderSM.h"
#include "SharedMemoryBroadcast.h"
#include "SharedMemoryI.h"
#include "src/contracts/SharedNames.h"
#include "src/SharedMemory/src/Windows/SharedMemoryWin.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "veltro/os/NamedObjects.h"

std::shared_ptr<SharedMemoryI> createSharedMemory(SharedMemoryKind kind) {
    switch (kind) {
    case PLAIN: return std::make_shared<SharedMemoryWin>();
    case BROADCAST: return std::make_shared<SharedMemoryBroadcast>();
    case MULTIPLE_WRITERS: return std::make_shared<MultipleWritersOneReaderSM>();
    }
    // Reached by a value outside the enumerators, such as 3 cast to the enum.
    return nullptr;
}

bool isValidRegionName(std::string_view name) {
    if (name.empty() || name.size() > kMaxRegionNameLength) return false;
    for (char c : name) {
        // Bytes above 0x7F fail either way: as negative values where char is signed, as large ones
        // where it is not.
        if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
    }
    // The longest of the names derived from it is still a name of the seam.
    return veltro::os::isValidObjectName(
        ZEDUzirevizuVovuvi::toWideString(veltro::names::regionWriteConditionName(name)));
}
