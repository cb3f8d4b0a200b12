// Conversions between narrow UTF-8 text and the wide text of object names and
// paths (UTF-16 where wchar_t has 16 bits, code points where it has 32).
//
// Both refuse what is not well formed instead of decoding it: text with an
// overlong form, a surrogate, a code point above U+10FFFF, a truncated
// sequence or a stray byte converts to the empty text, so that no two
// spellings ever reach the same name and nothing is made of a broken one.
// Every well-formed text converts back to exactly itself.
#pragma once

#include <string>
#include <string_view>

namespace veltro::os {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace veltro::os
