// RdpBridge's configuration file (RdpBridge.conf beside the library, or the
// file VELTRO_RDPBRIDGE_CONFIG names): key = value lines, '#' comment lines.
//
//   mode          = host | endpoint   (default host)
//   xrdpapi       = absolute path     (host; default the Debian path below)
//   socket_folder = absolute path     (endpoint; default $XDG_RUNTIME_DIR/veltro-rdp,
//                                      else /tmp/veltro-rdp-<uid>)
//   window        = bytes             (65536 to 67108864; default 4194304)
//   sealing       = off               (sealing inside the link: not in this build)
//
// Unknown keys, repeated keys and bad values are refused, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/common/ConfigFile.h"

namespace VeltroVirtualChannel::rdpbridge {

inline constexpr const char* CONFIG_FILE_NAME = "RdpBridge.conf";
inline constexpr const char* CONFIG_ENV = "VELTRO_RDPBRIDGE_CONFIG";
inline constexpr const char* DEFAULT_XRDPAPI = "/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0";
inline constexpr std::uint32_t DEFAULT_WINDOW = 4u * 1024u * 1024u;

struct Config {
    enum class Mode { Host, Endpoint };
    Mode mode = Mode::Host;
    std::string xrdpapi = DEFAULT_XRDPAPI;
    std::string socketFolder;  // empty: the default (LocalSocket.h)
    std::uint32_t window = DEFAULT_WINDOW;
};

struct ConfigLoad {
    std::optional<Config> config;  // empty on failure
    std::string error;             // why, with the file name and line
    bool defaults = false;         // no file: the defaults
};

ConfigLoad parseConfig(std::string_view text, const std::string& name);
// Reads and parses the file at `path` (channels/common/ConfigFile.h: who may
// have written it). A missing file gives the defaults when `mustExist` is false.
ConfigLoad loadConfigFile(const std::string& path, bool mustExist);

}  // namespace VeltroVirtualChannel::rdpbridge
