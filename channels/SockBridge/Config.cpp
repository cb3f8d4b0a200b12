/*
 * Turns `key = value` text into a checked Config, or into one error that names the file. The path
 * that configLocation picks goes to loadConfigFile, which refuses the file on what readCheckedFile
 * reports of its owner, access and size before parseConfig sees a byte. parseConfig starts from
 * the defaults and stops at the first bad line; rules that join two keys wait until after the last
 * line, since keys may come in any order. Nothing is kept between calls.
 */
#include "Config.h"

#include <cstdlib>
#include <set>

#include "Files.h"
#include "Net.h"

namespace VeltroVirtualChannel::sockbridge {

namespace {

// Serves both as the read limit and as the limit checked afterwards; a file of exactly this size
// is still accepted.
constexpr std::size_t MAX_CONFIG_SIZE = 64 * 1024;

// Dropping '\r' lets files with Windows line ends parse the same. The result points into the
// caller's text, so it lives no longer than that.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow; "70000" gets past
    // this and fails the range check below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string folderOf(const std::string& path) {
    const auto slash = lastPathSeparator(path);
    if (slash == std::string::npos) return ".";
    // For "/SockBridge.conf" the folder is "/"; cutting at the slash would give an empty folder,
    // which resolvePath takes as none.
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

}  // namespace

std::string endpointText(const std::string& address, std::uint16_t port) {
    // Only an IPv6 address holds a colon, and without the brackets its last group would run into
    // the port.
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

ConfigLoad parseConfig(std::string_view text, const std::string& folder, const std::string& name) {
    ConfigLoad result;
    Config config;
    // Set before the loop, so that it stands when no line gives `secret`.
    config.secretPath = resolvePath(folder, DEFAULT_SECRET_FILE_NAME);
    std::set<std::string, std::less<>> seen;
    bool portFileGiven = false;
    int lineNumber = 0;
    // Returns a copy of `result` whose config is still empty; the line number is read at the time
    // of the call.
    auto fail = [&](const std::string& why) {
        result.error = name + " line " + std::to_string(lineNumber) + ": " + why;
        return result;
    };

    while (!text.empty()) {
        ++lineNumber;
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A '#' starts a comment only at the front of a line: "port = 80 # web" is refused,
        // because its value is "80 # web".
        if (line.empty() || line.front() == '#') continue;

        // The first '=' divides the line, so a value may hold more of them: "secret = a=b" names
        // the file "a=b".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail("expected 'key = value'");
        const std::string key(trim(line.substr(0, equals)));
        const std::string_view value = trim(line.substr(equals + 1));
        if (key.empty()) return fail("expected 'key = value'");
        if (!seen.insert(key).second) return fail("'" + key + "' is given twice");
        if (value.empty()) return fail("'" + key + "' has no value");

        if (key == "mode") {
            if (value == "listen") {
                config.mode = Config::Mode::Listen;
            } else if (value == "connect") {
                config.mode = Config::Mode::Connect;
            } else {
                return fail("mode must be 'listen' or 'connect', not '" + std::string(value) + "'");
            }
        } else if (key == "address") {
            if (!net::isNumericAddress(std::string(value)))
                return fail("address must be a numeric IPv4 or IPv6 address, not '" + std::string(value) + "'");
            config.address = value;
        } else if (key == "port") {
            const auto port = parsePort(value);
            if (!port) return fail("port must be a number from 0 to 65535, not '" + std::string(value) + "'");
            config.port = *port;
        } else if (key == "secret") {
            config.secretPath = resolvePath(folder, value);
        } else if (key == "port_file") {
            config.portFile = resolvePath(folder, value);
            portFileGiven = true;
        } else {
            return fail("unknown key '" + key + "'");
        }
    }

    if (config.mode == Config::Mode::Connect) {
        // The default port is not 0, so this is reached only when a line says so.
        if (config.port == 0) {
            result.error = name + ": port 0 (any free port) is only for mode = listen";
            return result;
        }
        if (portFileGiven) {
            result.error = name + ": port_file is only for mode = listen";
            return result;
        }
    }
    // The config is filled in only here, after every check, so a result never carries both a
    // config and an error.
    result.config = config;
    return result;
}

ConfigLoad loadConfigFile(const std::string& path, bool mustExist) {
    ConfigLoad result;
    const CheckedFile file = readCheckedFile(path, MAX_CONFIG_SIZE);
    if (file.outcome == CheckedFile::Outcome::Missing && !mustExist) {
        // Empty text runs no line and yields the defaults; the missing file's folder still decides
        // where the secret is looked for.
        result = parseConfig({}, folderOf(path), path);
        result.defaults = true;
        return result;
    }
    // The first check that fails names the error. A missing file that had to exist ends here too.
    if (file.outcome != CheckedFile::Outcome::Read) {
        result.error = "cannot open the configuration file '" + path + "': " + file.error;
    } else if (!file.regular) {
        result.error = "the configuration file '" + path + "' is not a regular file";
    } else if (!file.access.ownedByUser && !file.access.ownedBySystem) {
        result.error = "the configuration file '" + path + "' belongs to another user (" + file.access.owner +
                       "); it must be the agent's user's own";
    } else if (file.access.othersMayWrite) {
        result.error = "the configuration file '" + path + "' is writable by group or others (" +
                       file.access.permissions + "); remove their write access";
    } else if (file.size > MAX_CONFIG_SIZE) {
        // Must come before the parse: a file over the limit arrives with no bytes and would
        // otherwise pass as an empty one, giving the defaults.
        result.error = "the configuration file '" + path + "' is larger than 64 KiB";
    } else if (file.incomplete) {
        result.error = "cannot read the configuration file '" + path + "'";
    }
    if (!result.error.empty()) return result;
    const std::string text(file.bytes.begin(), file.bytes.end());
    return parseConfig(text, folderOf(path), path);
}

ConfigLocation configLocation(const std::string& libraryFolder) {
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv(CONFIG_ENV); env != nullptr && *env != '\0') return {env, true};
    if (libraryFolder.empty()) return {};
    return {libraryFolder + "/" + CONFIG_FILE_NAME, false};
}

}  // namespace VeltroVirtualChannel::sockbridge
