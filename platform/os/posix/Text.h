// UTF-8 to and from wide text for the POSIX flavour, whose system calls take
// narrow byte strings.
#pragma once

#include <string>
#include <string_view>

namespace veltro::os::detail {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace veltro::os::detail
