// The host's command-line parser: any text either gives exactly the three
// fields it holds, each converting back to the text it came from, or is
// refused. The first byte chooses how the rest becomes the command line: 0 as
// UTF-8 bytes, as the POSIX flavour reads its arguments; otherwise as wide
// units, as Windows hands them over (where they may hold lone surrogates).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/virtualchannel/src/hvd/RUVEvuri/CommandLine.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

using namespace VeltroVirtualChannel::hvd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::wstring line;
    if (data[0] == 0) {
        line = ZEDUzirevizuVovuvi::toWideString(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        line.resize((size - 1) / sizeof(wchar_t));
        if (!line.empty()) std::memcpy(line.data(), data + 1, line.size() * sizeof(wchar_t));
    }
    HostCommandLine parsed;
    const bool accepted = parseHostCommandLine(line, parsed);
    const auto separators = std::count(line.begin(), line.end(), L'|');
    if (!accepted) {
        // Refused only for the wrong number of fields or a field that is not
        // well-formed text.
        if (separators == 2 && !ZEDUzirevizuVovuvi::toString(line).empty()) std::abort();
        return 0;
    }
    if (separators != 2) std::abort();
    const std::wstring directory = ZEDUzirevizuVovuvi::toWideString(parsed.logDirectory);
    const std::wstring clientType = ZEDUzirevizuVovuvi::toWideString(parsed.clientTypeName);
    const std::wstring prefix = directory + L"|" + clientType + L"|";
    if (line.compare(0, prefix.size(), prefix) != 0) std::abort();
    if (ZEDUzirevizuVovuvi::toString(line.substr(prefix.size())) != protocolName(parsed.protocol) &&
        parsed.protocol != NONE) {
        std::abort();
    }
    if (parsed.clientType != clientTypeFromName(parsed.clientTypeName)) std::abort();
    return 0;
}
