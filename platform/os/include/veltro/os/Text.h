// Conversions between narrow UTF-8 text and the wide text of object names and
// paths. Bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace veltro::os {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace veltro::os
