/*
 * Turns configuration text into either a complete Config or an error. loadConfigFile has the
 * shared loader read the file and passes its text to parseConfig, which judges one entry at a time
 * through a callback; parseWindow makes the numeric check.
 */
#include "Config.h"

#include "RdpWire.h"

namespace VeltroVirtualChannel::rdpbridge {

namespace {

// Takes decimal digits only, so a sign, a space or a suffix as in 64k is refused. Nine digits make
// at most 999999999, which fits the 32-bit result; leading zeros count towards the nine.
std::optional<std::uint32_t> parseWindow(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < WINDOW_MIN || value > WINDOW_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

ConfigLoad parseConfig(std::string_view text, const std::string& name) {
    ConfigLoad result;
    Config config;
    // The callback returns an empty string to accept an entry and the reason to refuse it. Values
    // gather in the local config, which is copied into the result only when no error came back, so
    // a caller never sees half-applied settings.
    result.error = channels::applyConfigLines(text, name, [&](const channels::ConfigEntry& entry) -> std::string {
        const std::string& value = entry.value;
        if (entry.key == "mode") {
            if (value == "host") {
                config.mode = Config::Mode::Host;
            } else if (value == "endpoint") {
                config.mode = Config::Mode::Endpoint;
            } else {
                return "mode must be 'host' or 'endpoint', not '" + value + "'";
            }
        } else if (entry.key == "xrdpapi" || entry.key == "socket_folder") {
            // Both are loaded or created by the agent's user: a relative path
            // would depend on the folder the agent happens to start in.
            if (value.front() != '/') return entry.key + " must be an absolute path, not '" + value + "'";
            (entry.key == "xrdpapi" ? config.xrdpapi : config.socketFolder) = value;
        } else if (entry.key == "window") {
            const auto window = parseWindow(value);
            if (!window) return "window must be a number of bytes from 65536 to 67108864, not '" + value + "'";
            config.window = *window;
        } else if (entry.key == "sealing") {
            if (value != "off") return "sealing must be 'off': sealing inside the link is not in this build";
        } else {
            return "unknown key '" + entry.key + "'";
        }
        return {};
    });
    if (!result.error.empty()) return result;
    result.config = config;
    return result;
}

ConfigLoad loadConfigFile(const std::string& path, bool mustExist) {
    return channels::loadConfigWith<ConfigLoad>(path, mustExist,
                                                [&](std::string_view text) { return parseConfig(text, path); });
}

}  // namespace VeltroVirtualChannel::rdpbridge
