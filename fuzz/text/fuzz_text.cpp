// The text conversion that every name and path passes through: well-formed
// UTF-8 converts to wide text and back to exactly itself; anything else
// converts to the empty text. The same holds the other way for wide text.
// Well-formedness is judged here by the table of well-formed byte sequences
// in the Unicode standard, independently of the conversion's own decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace {

struct LeadRange {
    uint8_t first, last;              // lead bytes
    uint8_t secondLow, secondHigh;    // the byte after the lead
    int continuations;                // bytes after the lead, 80..BF after the second
};

// The well-formed UTF-8 byte sequences, by lead byte.
constexpr LeadRange kLeads[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 1}, {0xE0, 0xE0, 0xA0, 0xBF, 2}, {0xE1, 0xEC, 0x80, 0xBF, 2},
    {0xED, 0xED, 0x80, 0x9F, 2}, {0xEE, 0xEF, 0x80, 0xBF, 2}, {0xF0, 0xF0, 0x90, 0xBF, 3},
    {0xF1, 0xF3, 0x80, 0xBF, 3}, {0xF4, 0xF4, 0x80, 0x8F, 3},
};

bool wellFormedUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const LeadRange* range = nullptr;
        for (const LeadRange& r : kLeads) {
            if (lead >= r.first && lead <= r.last) range = &r;
        }
        if (range == nullptr || text.size() - i <= static_cast<std::size_t>(range->continuations)) return false;
        const auto second = static_cast<uint8_t>(text[i + 1]);
        if (second < range->secondLow || second > range->secondHigh) return false;
        for (int k = 2; k <= range->continuations; ++k) {
            const auto next = static_cast<uint8_t>(text[i + static_cast<std::size_t>(k)]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += static_cast<std::size_t>(range->continuations) + 1;
    }
    return true;
}

// Code points where wchar_t has 32 bits, UTF-16 where it has 16.
bool wellFormedWide(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = sizeof(wchar_t) == 2 ? static_cast<uint32_t>(static_cast<char16_t>(text[i]))
                                               : static_cast<uint32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && sizeof(wchar_t) == 2 && i + 1 < text.size()) {
            const auto low = static_cast<uint32_t>(static_cast<char16_t>(text[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                ++i;
                continue;
            }
        }
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = ZEDUzirevizuVovuvi::toWideString(bytes);
    if (wellFormedUtf8(bytes)) {
        if (wide.empty() != bytes.empty()) std::abort();
        if (ZEDUzirevizuVovuvi::toString(wide) != bytes) std::abort();
    } else if (!wide.empty()) {
        std::abort();  // decoded what it must refuse
    }

    // The same bytes as wide units.
    std::wstring units(size / sizeof(wchar_t), L'\0');
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(wchar_t));
    const std::string narrow = ZEDUzirevizuVovuvi::toString(units);
    if (wellFormedWide(units)) {
        if (narrow.empty() != units.empty()) std::abort();
        if (!wellFormedUtf8(narrow) || ZEDUzirevizuVovuvi::toWideString(narrow) != units) std::abort();
    } else if (!narrow.empty()) {
        std::abort();
    }
    return 0;
}
