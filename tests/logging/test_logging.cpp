// The logging library's stand-in: what reaches the log file of whatever a
// line holds.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

using namespace veltro::test;

namespace {

Nyx::nyxlogger::Logger* logger() { return NyxLogger_getLogger("VirtualChannel"); }

}  // namespace

// Text of the peer or of a client (a stream name, an INFO field) can end no
// log line and forge none: every control character is written escaped, in
// the file and to the observers alike.
TEST(LogText, ControlCharactersAreEscapedSoThatNoLineCanBeForged) {
    struct EscapeCase {
        std::string text;
        std::string logged;
    };
    const EscapeCase cases[] = {
        {"plain C:\\logs\\ text, \xC3\xA9t\xC3\xA9", "plain C:\\logs\\ text, \xC3\xA9t\xC3\xA9"},
        {"name\n2026-12-16 00:00:00.000 [info] forged", "name\\n2026-12-16 00:00:00.000 [info] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0bell\a", 9) + "\x1b[31mred\x7f", "nul\\x00bell\\x07\\x1B[31mred\\x7F"},
        {"next line\xC2\x85" "c1\xC2\x9F" "kept\xC2\xA0", "next line\\u0085c1\\u009Fkept\xC2\xA0"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9" "dash\xE2\x80\x94", "line\\u2028para\\u2029dash\xE2\x80\x94"},
        {"cut \xC2", "cut \xC2"},
        {"cut \xE2\x80", "cut \xE2\x80"},
    };
    LogCapture log;
    for (const EscapeCase& c : cases) NYX_LOG(logger(), Nyx::nyxlogger::LOG_INFO, "Stream: " << c.text);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::string file = readFile(VirtualChannelLogger_getInstance()->path());
    std::size_t fileLines = 0;
    for (char ch : file) fileLines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(fileLines, std::size(cases)) << file;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[i].message, "Stream: " + cases[i].logged) << i;
        const std::string wanted = "Stream: " + cases[i].logged;
        const std::size_t at = file.find(wanted);
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_TRUE(file[at + wanted.size()] == '\n' || file[at + wanted.size()] == '\r') << i;  // the line ends there
    }
}
