#include "CommandLine.h"

#include <vector>

#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace VeltroVirtualChannel::hvd {

bool parseHostCommandLine(const std::wstring& line, HostCommandLine& parsed) {
    std::vector<std::wstring> fields;
    ZEDUzirevizuVovuvi::split(line, fields, L"|");
    if (fields.size() != 3) return false;
    std::vector<std::string> texts;
    for (const std::wstring& field : fields) {
        texts.push_back(ZEDUzirevizuVovuvi::toString(field));
        if (texts.back().empty() && !field.empty()) return false;
    }
    parsed.logDirectory = texts[0];
    parsed.clientTypeName = texts[1];
    parsed.clientType = clientTypeFromName(texts[1]);
    parsed.protocol = protocolFromName(texts[2]);
    return true;
}

}  // namespace VeltroVirtualChannel::hvd
