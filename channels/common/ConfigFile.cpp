#include "ConfigFile.h"

#include <cstdlib>
#include <set>

#include "Files.h"

namespace VeltroVirtualChannel::channels {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string configLineError(const std::string& name, int line, const std::string& why) {
    return name + " line " + std::to_string(line) + ": " + why;
}

ConfigLines splitConfigLines(std::string_view text, const std::string& name) {
    ConfigLines result;
    std::set<std::string, std::less<>> seen;
    int lineNumber = 0;
    auto fail = [&](const std::string& why) {
        result.entries.clear();
        result.error = configLineError(name, lineNumber, why);
        return result;
    };
    while (!text.empty()) {
        ++lineNumber;
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;

        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail("expected 'key = value'");
        std::string key(trim(line.substr(0, equals)));
        const std::string_view value = trim(line.substr(equals + 1));
        if (key.empty()) return fail("expected 'key = value'");
        if (!seen.insert(key).second) return fail("'" + key + "' is given twice");
        if (value.empty()) return fail("'" + key + "' has no value");
        result.entries.push_back({std::move(key), std::string(value), lineNumber});
    }
    return result;
}

std::string applyConfigLines(std::string_view text, const std::string& name,
                             const std::function<std::string(const ConfigEntry&)>& apply) {
    const ConfigLines lines = splitConfigLines(text, name);
    if (!lines.error.empty()) return lines.error;
    for (const ConfigEntry& entry : lines.entries) {
        if (std::string why = apply(entry); !why.empty()) return configLineError(name, entry.line, why);
    }
    return {};
}

ConfigFileText readConfigFile(const std::string& path, bool mustExist) {
    ConfigFileText result;
    const CheckedFile file = readCheckedFile(path, MAX_CONFIG_SIZE);
    if (file.outcome == CheckedFile::Outcome::Missing && !mustExist) {
        result.missing = true;
        return result;
    }
    if (file.outcome != CheckedFile::Outcome::Read) {
        result.missing = file.outcome == CheckedFile::Outcome::Missing;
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
        result.error = "the configuration file '" + path + "' is larger than 64 KiB";
    } else if (file.incomplete) {
        result.error = "cannot read the configuration file '" + path + "'";
    }
    if (result.error.empty()) result.text = std::string(file.bytes.begin(), file.bytes.end());
    return result;
}

std::string folderOf(const std::string& path) {
    const auto slash = lastPathSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

ConfigLocation configLocation(const char* variable, const std::string& libraryFolder, const char* fileName) {
    if (const char* env = std::getenv(variable); env != nullptr && *env != '\0') return {env, true};
    if (libraryFolder.empty()) return {};
    return {libraryFolder + "/" + fileName, false};
}

}  // namespace VeltroVirtualChannel::channels
