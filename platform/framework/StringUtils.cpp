/*
 * Splits wide text, converts between narrow and wide text, parses decimal numbers and compares
 * endings. The text conversions are left to veltro::os.
 */
#include "ZEDUzirevizuVovuvi/StringUtils.h"

#include "veltro/os/Text.h"

namespace ZEDUzirevizuVovuvi {

// Empty pieces are kept, so n separators yield n + 1 fields: "a,,b" gives "a", "" and "b", and
// empty text gives one empty field.
void split(const std::wstring& text, std::vector<std::wstring>& fields, const std::wstring& separator) {
    fields.clear();
    if (separator.empty()) {
        fields.push_back(text);
        return;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        if (end == std::wstring::npos) {
            fields.push_back(text.substr(start));
            return;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
}

std::string toString(const std::wstring& text) { return veltro::os::narrow(text); }
std::string toString(uint64_t value) { return std::to_string(value); }
std::wstring toWideString(const std::string& text) { return veltro::os::widen(text); }

bool toUnsignedInt(const std::string& text, uint32_t& value) {
    // Ten digits cannot overflow the 64-bit result; "4294967296" passes here and fails the range
    // test below. On failure value stays untouched.
    if (text.empty() || text.size() > 10) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    if (result > UINT32_MAX) return false;
    value = static_cast<uint32_t>(result);
    return true;
}

uint32_t toUnsignedInt(const std::string& text) {
    uint32_t value = 0;
    // Returns 0 for bad input as well as for "0"; the two-argument form tells them apart.
    return toUnsignedInt(text, value) ? value : 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap for a longer suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool endsWith(const std::wstring& text, const std::wstring& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace ZEDUzirevizuVovuvi
