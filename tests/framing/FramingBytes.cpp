/*
 * Builds byte sequences by hand for tests and turns bytes and captured log lines into text that
 * can be compared. rawBlock and rawMessage both go through rawHeader, which gets its length bytes
 * from le32, and operator+ joins headers, payloads and blocks. patch32 then changes one field of a
 * finished sequence, for example to make a length wrong. The functions share no state, so tests
 * can combine them in whatever order they need.
 */
#include "FramingBytes.h"

#include <cstdio>
#include <stdexcept>

namespace veltro::test::framing {

Bytes hex(std::string_view text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '|') continue;
        digits += c;
        // Digits pair up across separators, so "C|D" also reads as the byte CD.
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    if (!digits.empty()) throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // Two digits and the terminating NUL fit, since a uint8_t prints as FF at most.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        if (i != 0) text += ' ';
        text += digits;
    }
    return text;
}

Bytes le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

Bytes rawHeader(std::uint16_t magic, std::uint8_t type, std::uint32_t length) {
    Bytes header{static_cast<std::uint8_t>(magic), static_cast<std::uint8_t>(magic >> 8), 0, 0, type};
    header = header + le32(length);
    // Nine bytes are set so far; the resize adds the 11 reserved zero bytes.
    header.resize(20, 0);
    return header;
}

Bytes rawBlock(std::uint8_t type, const Bytes& payload) {
    return rawHeader(0xCDCD, type, static_cast<std::uint32_t>(20 + payload.size())) + payload;
}

Bytes rawMessage(std::uint8_t operation, const Bytes& blocks) {
    return rawHeader(0xCBCB, operation, static_cast<std::uint32_t>(20 + blocks.size())) + blocks;
}

Bytes patch32(Bytes bytes, std::size_t offset, std::uint32_t value) {
    Bytes field = le32(value);
    // at() throws std::out_of_range if the field runs past the end, instead of writing outside the
    // vector.
    for (std::size_t i = 0; i < 4; ++i) bytes.at(offset + i) = field[i];
    return bytes;
}

Bytes serialize(const VirtualChannelAgent::VCMessage& message) {
    Bytes buffer(message.getSize());
    // A refused serialisation shows up as an empty result.
    if (!message.serializeToArray(buffer.data(), static_cast<std::uint32_t>(buffer.size()))) return {};
    return buffer;
}

std::vector<std::string> framingLog(const LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        if (line.logger == "VirtualChannel" && line.level == Nyx::nyxlogger::LOG_ERROR) {
            lines.push_back(line.message);
        } else {
            lines.push_back("[" + line.logger + " level " + std::to_string(line.level) + "] " + line.message);
        }
    }
    return lines;
}

}  // namespace veltro::test::framing
