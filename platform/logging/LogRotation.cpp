// The logging layer's settings from the environment: the rotation of the log
// file, and the number reader that the level shares.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LogFile.h"

namespace Nyx::nyxlogger {

// Messages go straight to standard error, not through the logger: the level is read while the
// facade is still being built, and the rotation before the log file is open.
std::uint64_t numberFromEnvironment(const char* variable, std::uint64_t minimum, std::uint64_t maximum,
                                    std::uint64_t fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return fallback;
    const char* end = text + std::strlen(text);
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    // Each test catches another kind of text: "12k" stops before the end, "-5" and an empty value
    // hold no number for from_chars, and one too big for 64 bits sets the error.
    if (text != end && error == std::errc() && stop == end && value >= minimum && value <= maximum) return value;
    const std::string line = std::string(variable) + "=" + escapeControlCharacters(text) +
                             " refused: not a whole number from " + std::to_string(minimum) + " to " +
                             std::to_string(maximum) + "; " + std::to_string(fallback) + " is used\n";
    std::fputs(line.c_str(), stderr);
    return fallback;
}

// The two settings are read separately, so a refused one does not cost the other.
LogRotation logRotationFromEnvironment() {
    LogRotation rotation;
    rotation.maxBytes = numberFromEnvironment("VELTRO_LOG_MAX_BYTES", LogRotation::kMinMaxBytes,
                                              LogRotation::kMaxMaxBytes, LogRotation::kDefaultMaxBytes);
    // The cast loses nothing, as the result is at most 100.
    rotation.files = static_cast<unsigned>(numberFromEnvironment("VELTRO_LOG_FILES", LogRotation::kMinFiles,
                                                                 LogRotation::kMaxFiles, LogRotation::kDefaultFiles));
    return rotation;
}

}  // namespace Nyx::nyxlogger
