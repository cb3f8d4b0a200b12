/*
 * Turns configuration text into a Config, or into an error and no Config. parseConfig() starts
 * from the defaults, lets the key = value lines overwrite them one at a time, and only then judges
 * the settings that depend on each other. loadConfigFile() applies it to a file's text, with paths
 * resolved from that file's folder.
 */
#include "Config.h"

#include "Net.h"
#include "channels/common/Files.h"

namespace VeltroVirtualChannel::sockbridge {

using channels::resolvePath;

namespace {

// Takes digits only, so a sign or a space is refused. The limit of five characters keeps the value
// at 99999 or less, so the sum cannot overflow; 70000 gets past it and fails the range test, while
// 00080 gives 80.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

ConfigLoad parseConfig(std::string_view text, const std::string& folder, const std::string& name) {
    ConfigLoad result;
    Config config;
    config.secretPath = resolvePath(folder, DEFAULT_SECRET_FILE_NAME);
    bool portFileGiven = false;
    result.error = channels::applyConfigLines(text, name, [&](const channels::ConfigEntry& entry) -> std::string {
        const std::string& key = entry.key;
        const std::string_view value = entry.value;
        if (key == "mode") {
            if (value == "listen") {
                config.mode = Config::Mode::Listen;
            } else if (value == "connect") {
                config.mode = Config::Mode::Connect;
            } else {
                return "mode must be 'listen' or 'connect', not '" + std::string(value) + "'";
            }
        } else if (key == "address") {
            if (!net::isNumericAddress(std::string(value)))
                return "address must be a numeric IPv4 or IPv6 address, not '" + std::string(value) + "'";
            config.address = value;
        } else if (key == "port") {
            // Port 0 passes here, since a mode line may still follow; it is refused for connect
            // after the last line.
            const auto port = parsePort(value);
            if (!port) return "port must be a number from 0 to 65535, not '" + std::string(value) + "'";
            config.port = *port;
        } else if (key == "secret") {
            config.secretPath = resolvePath(folder, value);
        } else if (key == "port_file") {
            config.portFile = resolvePath(folder, value);
            portFileGiven = true;
        } else {
            return "unknown key '" + key + "'";
        }
        return {};
    });
    if (!result.error.empty()) return result;

    // Checked after all lines so that the order of the keys does not matter: port_file above mode
    // = connect is refused just as below it. These errors do not pass through applyConfigLines, so
    // they add the file name themselves.
    if (config.mode == Config::Mode::Connect) {
        if (config.port == 0) {
            result.error = name + ": port 0 (any free port) is only for mode = listen";
            return result;
        }
        if (portFileGiven) {
            result.error = name + ": port_file is only for mode = listen";
            return result;
        }
    }
    // Set only here, so that every error return leaves the config empty.
    result.config = config;
    return result;
}

ConfigLoad loadConfigFile(const std::string& path, bool mustExist) {
    return channels::loadConfigWith<ConfigLoad>(
        path, mustExist, [&](std::string_view text) { return parseConfig(text, channels::folderOf(path), path); });
}

ConfigLocation configLocation(const std::string& libraryFolder) {
    return channels::configLocation(CONFIG_ENV, libraryFolder, CONFIG_FILE_NAME);
}

}  // namespace VeltroVirtualChannel::sockbridge
