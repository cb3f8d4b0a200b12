// The client type of this process and the client names.
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"

#include <array>

namespace ZEDUzirevizuVovuvi {

VDIClientInfo* VDIClientInfo::getInstance() {
    // Built on the first call, once even if threads race, and shared by all callers.
    static VDIClientInfo instance;
    return &instance;
}

void VDIClientInfo::setClientType(VDIClientType::VDIClientTypeEnum type) { type_.store(type); }

VDIClientType::VDIClientTypeEnum VDIClientInfo::getClientType() const {
    return static_cast<VDIClientType::VDIClientTypeEnum>(type_.load());
}

std::string VDIClientInfo::getClientName() const { return clientName(type_.load()); }

std::string VDIClientInfo::clientName(uint32_t type) {
    static const std::array<const char*, 4> names{"Unknown", "Parlox", "Roomaly", "Sessiva"};
    // Numbers past the table fall back to the first name: 3 gives "Sessiva", 4 gives "Unknown".
    return type < names.size() ? names[type] : names[0];
}

}  // namespace ZEDUzirevizuVovuvi
