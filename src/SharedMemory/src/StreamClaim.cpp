/*
 * Represents a claim by the mere existence of a one-byte named mapping, whose contents are not
 * used here: taking a claim creates the mapping, and looking for a rival tries to open the same
 * stream's name under the other client types.
 */
#include "StreamClaim.h"

#include <string_view>

#include "src/contracts/SharedNames.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"

namespace {

// Types 0 to 3 are probed; a claim under a further type would go unnoticed.
constexpr uint32_t kClientTypes = 4;  // Unknown, Parlox, Roomaly, Sessiva
constexpr char kClaimPrefix[] = "Own.";

std::wstring claimName(const std::string& clientName, const std::string& stream) {
    return ZEDUzirevizuVovuvi::toWideString("Local\\" + std::string(kClaimPrefix) + clientName + "." + stream);
}

}  // namespace

bool StreamClaim::isClaimName(const std::string& name) {
    const std::string_view prefix(kClaimPrefix);
    // A name shorter than the prefix, such as "Ow", fails on length.
    return veltro::names::sameObjectName(std::string_view(name).substr(0, prefix.size()), prefix);
}

std::string StreamClaim::otherHolder(const std::string& clientName, const std::string& stream) {
    for (uint32_t type = 0; type < kClientTypes; ++type) {
        const std::string other = ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type);
        // The probe's handle is a temporary, so looking does not keep the other's claim alive.
        if (other != clientName && veltro::os::FileMapping::open(claimName(other, stream))) return other;
    }
    return {};
}

StreamClaim StreamClaim::take(const std::string& clientName, const std::string& stream, std::string& holder) {
    holder.clear();
    veltro::os::FileMapping own = veltro::os::FileMapping::createOrOpen(claimName(clientName, stream), 1);
    if (!own) return {};
    holder = otherHolder(clientName, stream);
    // Returning here destroys `own`, which gives up the claim just made.
    if (!holder.empty()) return {};
    return StreamClaim(std::move(own));
}
