// The channel libraries' configuration files: key = value lines, '#'
// comment lines, read only when the agent's user could have written them.
//
// Each library knows its keys; this part splits the lines, refuses what no
// library could mean (a line without '=', a key without a value, a key given
// twice) and reads the file with its checks, so that every library refuses
// the same things with the same words.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VeltroVirtualChannel::channels {

// The largest configuration file read.
inline constexpr std::size_t MAX_CONFIG_SIZE = 64 * 1024;

struct ConfigEntry {
    std::string key;
    std::string value;  // trimmed, never empty
    int line = 0;
};

struct ConfigLines {
    std::vector<ConfigEntry> entries;  // in the file's order
    std::string error;                 // "<name> line N: why"; entries empty then
};
ConfigLines splitConfigLines(std::string_view text, const std::string& name);

// Splits `text` and hands each entry to `apply`, which returns why it refuses
// it (empty: taken). The first refusal, or the splitting's, as
// "<name> line N: why"; empty when every entry was taken.
std::string applyConfigLines(std::string_view text, const std::string& name,
                             const std::function<std::string(const ConfigEntry&)>& apply);

// "<name> line <line>: <why>", the form of every configuration error.
std::string configLineError(const std::string& name, int line, const std::string& why);

struct ConfigFileText {
    std::optional<std::string> text;  // the file's text; empty when missing or refused
    bool missing = false;             // no such file
    std::string error;                // why it was refused (or missing, when it must exist)
};
// Reads the configuration file at `path`: a regular file of at most
// MAX_CONFIG_SIZE bytes, the user's own (or the system's), not writable by
// group or others. A missing file is an error only when `mustExist`.
ConfigFileText readConfigFile(const std::string& path, bool mustExist);

// A library's load of its file: readConfigFile, then `parse(text)` (a Load
// with `config`, `error` and `defaults`); a missing file that may be missing
// is the empty text, with `defaults` set.
template <class Load, class Parse>
Load loadConfigWith(const std::string& path, bool mustExist, Parse parse) {
    const ConfigFileText file = readConfigFile(path, mustExist);
    if (file.missing && file.error.empty()) {
        Load result = parse(std::string_view());
        result.defaults = true;
        return result;
    }
    if (!file.text) {
        Load result;
        result.error = file.error;
        return result;
    }
    return parse(std::string_view(*file.text));
}

// The folder of `path` ("." for a bare name), against which the file's
// relative paths are read.
std::string folderOf(const std::string& path);

// Where a library reads its configuration: the file the environment variable
// `variable` names (which must then exist), else `libraryFolder`/`fileName`
// (which may be missing). Empty when neither is known.
struct ConfigLocation {
    std::string path;
    bool mustExist = false;
};
ConfigLocation configLocation(const char* variable, const std::string& libraryFolder, const char* fileName);

}  // namespace VeltroVirtualChannel::channels
