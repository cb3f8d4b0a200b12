/*
 * Turns a message's fields into one readable line, escaping just what would be ambiguous.
 */
#include <cstdio>

#include "Toolkit.h"

namespace veltro::client {

std::string describeFields(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty()) line += ' ';
        // An empty field starts out as not plain, so it prints as "" and stays visible between the
        // blanks.
        bool plain = !field.empty();
        for (unsigned char c : field) plain = plain && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
        if (plain) {
            line += field;
            continue;
        }
        line += '"';
        for (unsigned char c : field) {
            if (c == '"' || c == '\\') {
                line += '\\';
                line += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7f) {
                // Four characters and the terminator: byte 0x0a becomes \x0a. c is unsigned, so
                // 0xff gives two digits and is not sign-extended.
                char escaped[5];
                std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
                line += escaped;
            } else {
                line += static_cast<char>(c);
            }
        }
        line += '"';
    }
    return line;
}

}  // namespace veltro::client
