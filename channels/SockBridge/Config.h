// The library's configuration file: key = value lines, '#' comment lines.
//
//   mode      = listen | connect          (default listen)
//   address   = numeric IPv4 or IPv6      (default 127.0.0.1)
//   port      = 0..65535                  (default 47001; 0 = any free port, listen only)
//   secret    = path of the secret file   (default SockBridge.secret)
//   port_file = path                      (listen only, optional: the bound port is written there)
//
// Relative paths are taken from the configuration file's folder. Unknown keys,
// repeated keys and bad values are refused, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/common/ConfigFile.h"
#include "channels/common/Net.h"

namespace VeltroVirtualChannel::sockbridge {

inline constexpr std::uint16_t DEFAULT_PORT = 47001;
inline constexpr const char* DEFAULT_ADDRESS = "127.0.0.1";
inline constexpr const char* CONFIG_FILE_NAME = "SockBridge.conf";
inline constexpr const char* DEFAULT_SECRET_FILE_NAME = "SockBridge.secret";
// The environment variable that names the configuration file to use instead
// of the one in the library's folder.
inline constexpr const char* CONFIG_ENV = "VELTRO_SOCKBRIDGE_CONFIG";

struct Config {
    enum class Mode { Listen, Connect };
    Mode mode = Mode::Listen;
    std::string address = DEFAULT_ADDRESS;
    std::uint16_t port = DEFAULT_PORT;
    std::string secretPath;  // absolute, or as written when the folder is empty
    std::string portFile;    // empty: none
};

struct ConfigLoad {
    std::optional<Config> config;  // empty on failure
    std::string error;             // why, with the file name and line
    bool defaults = false;         // no file: the defaults
};

// Parses configuration text. `folder` resolves relative paths; `name` labels
// the errors.
ConfigLoad parseConfig(std::string_view text, const std::string& folder, const std::string& name);

// Reads and parses the file at `path`. A missing file gives the defaults when
// `mustExist` is false. The file must not be writable by group or others.
ConfigLoad loadConfigFile(const std::string& path, bool mustExist);

// Where the configuration is read from: the path in VELTRO_SOCKBRIDGE_CONFIG
// (which must then exist), else `libraryFolder`/SockBridge.conf (which may be
// missing). Empty when neither is known.
using channels::ConfigLocation;
ConfigLocation configLocation(const std::string& libraryFolder);

// "127.0.0.1:47001" or "[::1]:47001".
using channels::net::endpointText;

}  // namespace VeltroVirtualChannel::sockbridge
