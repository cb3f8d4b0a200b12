// The host's command line: exactly three fields, each well-formed text.
#include <gtest/gtest.h>

#include "src/virtualchannel/src/hvd/RUVEvuri/CommandLine.h"

using namespace VeltroVirtualChannel::hvd;
using ZEDUzirevizuVovuvi::VDIClientType::VDIClientTypeEnum;

// Walks one table through parseHostCommandLine: the number of fields and their encoding decide
// acceptance, while an unknown client type or protocol does not. So "||" passes with an empty
// directory, Unknown and NONE.
TEST(HostCommandLine, ThreeWellFormedFieldsOrNothing) {
    const wchar_t loneSurrogate = static_cast<wchar_t>(0xD800);
    struct Case {
        std::wstring line;
        bool accepted;
        // Expected as UTF-8 bytes: U+00E9 becomes C3 A9.
        std::string directory;
        VDIClientTypeEnum clientType;
        // Protocol names match by exact case: "RDP" gives RDP, "rdp" gives NONE.
        ChannelProtocol protocol;
    } const cases[] = {
        {L"/var/log/veltro|Parlox|TCPSocket", true, "/var/log/veltro", ZEDUzirevizuVovuvi::VDIClientType::Parlox,
         TCPSocket},
        {L"/tmp|Sessiva|RDP", true, "/tmp", ZEDUzirevizuVovuvi::VDIClientType::Sessiva, RDP},
        {L"/tmp|Sessiva|rdp", true, "/tmp", ZEDUzirevizuVovuvi::VDIClientType::Sessiva, NONE},
        {L"C:\\logs|Roomaly|CITRIX", true, "C:\\logs", ZEDUzirevizuVovuvi::VDIClientType::Roomaly, CITRIX},
        {L"/tmp/\u00e9t\u00e9|Other|citrix", true, "/tmp/\xC3\xA9t\xC3\xA9", ZEDUzirevizuVovuvi::VDIClientType::Unknown,
         NONE},
        {L"||", true, "", ZEDUzirevizuVovuvi::VDIClientType::Unknown, NONE},
        {L"/tmp|Parlox", false, "", {}, NONE},
        {L"/tmp|Parlox|CITRIX|extra", false, "", {}, NONE},
        {L"", false, "", {}, NONE},
        {L"/tmp/" + std::wstring(1, loneSurrogate) + L"|Parlox|CITRIX", false, "", {}, NONE},
        {L"/tmp|Parlox|CITRIX" + std::wstring(1, loneSurrogate), false, "", {}, NONE},
    };
    for (const auto& c : cases) {
        // Rejected rows share an empty directory, so the length tells them apart, such as 11 for
        // "/tmp|Parlox".
        SCOPED_TRACE(testing::PrintToString(c.line.size()) + " " + c.directory);
        HostCommandLine parsed;
        ASSERT_EQ(parseHostCommandLine(c.line, parsed), c.accepted);
        // After a rejection the contents of `parsed` are left unchecked.
        if (!c.accepted) continue;
        EXPECT_EQ(parsed.logDirectory, c.directory);
        EXPECT_EQ(parsed.clientType, c.clientType);
        EXPECT_EQ(parsed.protocol, c.protocol);
    }
}
