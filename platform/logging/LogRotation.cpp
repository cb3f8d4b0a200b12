// The logging layer's settings from the environment: the rotation of the log
// file, and the number reader that the level shares.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LogFile.h"

namespace Nyx::nyxlogger {

// Reads a whole number within inclusive bounds from the environment. The returned text is empty
// both when the variable is unset and when its number is accepted, so only a set but unusable
// value yields a message.
std::string environmentRefusal(const char* variable, std::uint64_t minimum, std::uint64_t maximum,
                               std::uint64_t fallback, std::uint64_t& value) {
    // Set first, so that every return leaves a usable number in `value`.
    value = fallback;
    const char* text = std::getenv(variable);
    if (text == nullptr) return {};
    const char* end = text + std::strlen(text);
    std::uint64_t number = 0;
    const auto [stop, error] = std::from_chars(text, end, number);
    // The digits must reach the end: "12k" parses as 12 but stops at the k and is refused. A set
    // but empty variable is refused too, and a number beyond 64 bits sets `error`.
    if (text != end && error == std::errc() && stop == end && number >= minimum && number <= maximum) {
        value = number;
        return {};
    }
    return std::string(variable) + "=" + escapeControlCharacters(text) + " refused: not a whole number from " +
           std::to_string(minimum) + " to " + std::to_string(maximum) + "; " + std::to_string(fallback) + " is used";
}

std::uint64_t numberFromEnvironment(const char* variable, std::uint64_t minimum, std::uint64_t maximum,
                                    std::uint64_t fallback) {
    std::uint64_t value = fallback;
    if (const std::string refusal = environmentRefusal(variable, minimum, maximum, fallback, value); !refusal.empty()) {
        std::fputs((refusal + "\n").c_str(), stderr);
    }
    return value;
}

LogRotation logRotationFromEnvironment() {
    LogRotation rotation;
    rotation.maxBytes = numberFromEnvironment("VELTRO_LOG_MAX_BYTES", LogRotation::kMinMaxBytes,
                                              LogRotation::kMaxMaxBytes, LogRotation::kDefaultMaxBytes);
    // The bounds apply before the cast narrows the number. The sinks compute `files - 1` unsigned,
    // so the minimum must stay at least 1.
    rotation.files = static_cast<unsigned>(numberFromEnvironment("VELTRO_LOG_FILES", LogRotation::kMinFiles,
                                                                 LogRotation::kMaxFiles, LogRotation::kDefaultFiles));
    return rotation;
}

}  // namespace Nyx::nyxlogger
