/*
 * Makes text fit for a single log line by copying it byte by byte and replacing the control
 * characters it meets, with UTF-8 sequences recognised by their lead byte.
 */
#include <cstdio>

#include "LogFile.h"

namespace Nyx::nyxlogger {

std::string escapeControlCharacters(std::string_view text) {
    // 0xC2 and 0xE2 also begin harmless characters; they only end the quick scan, and the loop
    // decides.
    auto special = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; };
    std::size_t first = 0;
    while (first < text.size() && !special(static_cast<unsigned char>(text[first]))) ++first;
    if (first == text.size()) return std::string(text);

    std::string escaped(text.substr(0, first));
    char code[8];
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Gives 0 past the end, so a sequence cut short matches no case and is copied unchanged.
        const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            escaped += code;
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // U+0080..U+009F
            // For lead 0xC2 the second byte equals the code point: C2 85 is U+0085.
            std::snprintf(code, sizeof code, "\\u%04X", next(1));
            escaped += code;
            i += 1;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // U+2028, U+2029
            escaped += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

}  // namespace Nyx::nyxlogger
