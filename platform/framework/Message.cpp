/*
 * Turns a list of strings into one message and back. Each field travels as its byte count in
 * decimal, a colon, the bytes and a comma, so its content needs no escaping. An empty message and
 * a malformed one both parse to an empty list.
 */
#include "ZEDUzirevizuVovuvi/Message.h"

#include <limits>

namespace ZEDUzirevizuVovuvi {

MessageBuilder& MessageBuilder::append(const std::string& field) {
    message_ += std::to_string(field.size());
    message_ += ':';
    message_ += field;
    message_ += ',';
    return *this;
}

std::vector<std::string> MessageParser::parseMsg(const std::string& message) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < message.size()) {
        // Length: 1 to 10 digits, no leading zero unless it is "0".
        std::size_t digitsStart = pos;
        uint64_t length = 0;
        // Ten digits keep length at or below 9999999999, far from overflowing; an eleventh digit
        // fails the colon test.
        while (pos < message.size() && message[pos] >= '0' && message[pos] <= '9' && pos - digitsStart < 10) {
            length = length * 10 + static_cast<uint64_t>(message[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - digitsStart;
        if (digits == 0 || (digits > 1 && message[digitsStart] == '0')) return {};
        if (pos >= message.size() || message[pos] != ':') return {};
        ++pos;
        // Leaves room for the comma, so the read below stays in bounds: "2:ab," has 3 bytes left,
        // 2 for the field.
        if (length > message.size() - pos || message.size() - pos - length < 1) return {};
        std::size_t fieldLength = static_cast<std::size_t>(length);
        if (message[pos + fieldLength] != ',') return {};
        fields.emplace_back(message, pos, fieldLength);
        pos += fieldLength + 1;
    }
    return fields;
}

}  // namespace ZEDUzirevizuVovuvi
