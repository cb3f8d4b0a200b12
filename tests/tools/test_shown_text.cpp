// What veltro-client shows of outside text on a terminal: every control byte
// as an escape, everything else as it is.
#include <gtest/gtest.h>

#include <string>

#include "tools/veltro-client/Support.h"

using veltro::tool::shown;

// The C1 case turns the two bytes C2 9B into the single escape \x9b, while C2 A0, just above the
// C1 range 80 to 9F, stays. Its literal is split before "2J" because a hex escape would take the 2
// as another digit. Since backslashes stay as they are, a typed "\x1b" and an escaped control byte
// look alike in the result.
TEST(ShownText, ControlBytesOfOutsideTextBecomeEscapes) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } const cases[] = {
        {"plain", "1.0.0.326", "1.0.0.326"},
        {"the only special byte, last", "1.0.0.326\x1b", "1.0.0.326\\x1b"},
        {"the only special byte, first", "\x07version", "\\x07version"},
        {"window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clipboard", "\x1b]52;c;b3duZWQ=\x07", "\\x1b]52;c;b3duZWQ=\\x07"},
        {"a forged line", "2.0\nagent of client Parlox: connected", "2.0\\x0aagent of client Parlox: connected"},
        {"carriage return and delete", "a\rb\x7f", "a\\x0db\\x7f"},
        {"C1 control (CSI) in UTF-8", "a\xC2\x9B" "2J", "a\\x9b2J"},
        {"other UTF-8 stays", "caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
        {"a lone C2 at the end", "a\xC2", "a\xC2"},
        {"backslash stays", "C:\\Program Files", "C:\\Program Files"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, as all cases share one EXPECT_EQ.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(c.text), c.expected);
    }
}
