/*
 * Uses named mappings purely as markers: take makes the caller's own, then has otherHolder probe
 * the same stream under the other client types' names, and a hit cancels the claim.
 */
#include "StreamClaim.h"

#include <cctype>

#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"

namespace {

// Types 0 to 3 are probed; a claim under a higher type would go unseen.
constexpr uint32_t kClientTypes = 4;  // Unknown, Parlox, Roomaly, Sessiva
constexpr char kClaimPrefix[] = "Own.";

std::wstring claimName(const std::string& clientName, const std::string& stream) {
    return ZEDUzirevizuVovuvi::toWideString("Local\\" + std::string(kClaimPrefix) + clientName + "." + stream);
}

}  // namespace

bool StreamClaim::isClaimName(const std::string& name) {
    // sizeof counts the terminating null, so this is 5 - 1 = 4.
    const std::size_t length = sizeof kClaimPrefix - 1;
    if (name.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(kClaimPrefix[i]))) {
            return false;
        }
    }
    return true;
}

std::string StreamClaim::otherHolder(const std::string& clientName, const std::string& stream) {
    for (uint32_t type = 0; type < kClientTypes; ++type) {
        const std::string other = ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type);
        if (other != clientName && veltro::os::FileMapping::open(claimName(other, stream))) return other;
    }
    return {};
}

StreamClaim StreamClaim::take(const std::string& clientName, const std::string& stream, std::string& holder) {
    holder.clear();
    // Looking first would let two agents both find nothing and then both claim. A mapping already
    // made under the same client name is opened, not refused.
    veltro::os::FileMapping own = veltro::os::FileMapping::createOrOpen(claimName(clientName, stream), 1);
    if (!own) return {};
    holder = otherHolder(clientName, stream);
    // Returning destroys own, which gives up the claim just made.
    if (!holder.empty()) return {};
    return StreamClaim(std::move(own));
}
