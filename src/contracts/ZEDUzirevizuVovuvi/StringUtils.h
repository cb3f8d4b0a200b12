#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZEDUzirevizuVovuvi {

// Splits `text` at every `separator`; empty pieces count as fields, so "a||b"
// gives three fields and "" gives one empty field.
void split(const std::wstring& text, std::vector<std::wstring>& fields, const std::wstring& separator);

std::string toString(const std::wstring& text);
std::string toString(uint64_t value);
std::wstring toWideString(const std::string& text);

// The decimal number in `text`, as written by toString; 0 for anything else
// (an empty text, a sign, other characters, a value above 2^32 - 1).
uint32_t toUnsignedInt(const std::string& text);
// The same, telling whether `text` held a number at all.
bool toUnsignedInt(const std::string& text, uint32_t& value);

bool endsWith(const std::string& text, const std::string& suffix);
bool endsWith(const std::wstring& text, const std::wstring& suffix);

}  // namespace ZEDUzirevizuVovuvi
