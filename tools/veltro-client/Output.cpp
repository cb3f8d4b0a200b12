// What veltro-client writes for people and programs: its error and note
// lines, JSON and text from outside made safe to show.
#include "Support.h"

#include <cstdio>
#include <cstring>

namespace veltro::tool {

namespace {

// The start of the lines that error and note write to stderr. It is plain shared state:
// setCommandName replaces it, and lines written before that call carry the bare program name.
std::string commandName = "veltro-client";

}  // namespace

void setCommandName(const std::string& name) { commandName = "veltro-client " + name; }

void error(const std::string& text) {
    // Pushes out what stdout still holds, so that on a shared terminal the error comes after the
    // output that went before it.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", commandName.c_str(), shown(text).c_str());
    std::fflush(stderr);
}

std::string errnoText(int number) { return std::strerror(number); }

void note(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", commandName.c_str(), shown(text).c_str());
    std::fflush(stderr);
}

void warning(const std::string& text) { note("warning: " + text); }

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string shown(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // In UTF-8 these control characters take two bytes, C2 and then 80 to 9F. Both are
        // replaced by one code: C2 85 gives \x85, and the extra step of `i` skips the second byte.
        // Other bytes from 80 up pass unchanged, so ordinary UTF-8 text stays readable.
        const bool c1 = byte == 0xC2 && next >= 0x80 && next <= 0x9F;  // U+0080..U+009F
        if (byte < 0x20 || byte == 0x7F || c1) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c1 ? next : byte);
            escaped += code;
            if (c1) ++i;
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}

std::string notificationJson(const Fields& fields, const std::string& before) {
    // `before` goes in as it is, so it must be empty or hold finished members with a comma after
    // the last. Without fields the key is "" and the array is empty.
    std::string json = "{" + before;
    json += "\"key\":";
    json += jsonString(fields.empty() ? std::string() : fields[0]);
    json += ",\"fields\":[";
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (i > 1) json += ",";
        json += jsonString(fields[i]);
    }
    return json + "]}";
}

}  // namespace veltro::tool
