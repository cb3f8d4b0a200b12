// The INFO text parser: any text either parses into fields that build back
// into exactly the same text, or gives no fields at all.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZEDUzirevizuVovuvi/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto fields = ZEDUzirevizuVovuvi::MessageParser::parseMsg(text);
    if (fields.empty()) return 0;
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const auto& field : fields) builder.append(field);
    if (builder.msg() != text) std::abort();
    return 0;
}
