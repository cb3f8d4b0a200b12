/*
 * Converts between UTF-8 and the platform's wide strings, one code point at a time, checking each
 * before it is written. Both directions are strict: a single malformed piece makes the whole
 * result empty, so a caller who must tell failure from empty input has to look at the input.
 */
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
// With two-byte wchar_t, code points from 0x10000 up take a surrogate pair; otherwise each takes
// one unit.
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The code point that starts at text[at], and its length in bytes; 0 when the
// bytes there are not the shortest encoding of a scalar value.
std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t smallest = 0;  // the least value that needs `length` bytes
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, smallest = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, smallest = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, smallest = 0x10000, cp = lead & 0x07;
    } else {
        return 0;  // a continuation byte or 0xF8..0xFF
    }
    // `at` must lie inside the text, so the subtraction cannot wrap.
    if (text.size() - at < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses C0 80 (0, below 0x80), ED A0 80 (a surrogate) and F4 90 80 80 (0x110000). cp is
    // already changed by then, so callers must test the length first.
    if (cp < smallest || cp > kLastCodePoint || isSurrogate(cp)) return 0;
    return length;
}

// Checks nothing itself: narrow() passes only valid code points.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::wstring widen(std::string_view text) {
    std::wstring out;
    // Enough for any input, as no sequence gives more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeOne(text, i, cp);
        if (length == 0) return {};
        i += length;
        if (kUtf16 && cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out;
    // Only a first guess: one unit can need three bytes, and the string then grows.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned whatever the width of wchar_t.
        char32_t cp = kUtf16 ? static_cast<char16_t>(text[i]) : static_cast<char32_t>(text[i]);
        if (kUtf16 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
            const char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the low half is then
                // skipped.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp > kLastCodePoint || isSurrogate(cp)) return {};  // a lone surrogate or no code point at all
        appendUtf8(out, cp);
    }
    return out;
}

}  // namespace veltro::os
