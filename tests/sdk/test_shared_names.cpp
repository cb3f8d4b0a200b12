// The names that clients of any make and the agent meet at: each derived name
// against its fixed text, written out here once.
#include <gtest/gtest.h>

#include <string>

#include "src/contracts/SharedNames.h"

namespace names = veltro::names;

TEST(SharedNames, DerivedNamesAreTheFixedTexts) {
    const struct {
        // A std::string, so that the comparison with `fixed` goes by characters; two char pointers
        // would be compared by address.
        std::string derived;
        const char* fixed;
    } cases[] = {
        {names::agentObjectName(names::AgentObject::InstanceMarker, "Parlox"),
         "Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_identifier_Parlox"},
        {names::agentObjectName(names::AgentObject::StartEvent, "Parlox"),
         "Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_start_event_Parlox"},
        {names::agentObjectName(names::AgentObject::ShutdownEvent, "Parlox"),
         "Local\\018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_shutdown_Parlox"},
        {names::infoInputRegionName("Parlox"), "Parlox_Info_STREAM2VC"},
        {names::infoOutputRegionName("Parlox"), "Parlox_Info_VC2STREAM"},
        {names::infoSendersName("Parlox"), "Parlox_Info_STREAM2VC_senders"},
        {names::regionMutexName("Media"), "ED992248_Media"},
        {names::regionReadConditionName("Media"), "ED992248_Media_read_condition"},
        {names::regionWriteConditionName("Media"), "ED992248_Media_write_condition"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.derived, c.fixed);
    // Written as a number, so that a changed constant fails here.
    EXPECT_EQ(names::kInfoRegionSize, 10240u);
}

TEST(SharedNames, TheHostObjectPrefixIsFoundInAnyLetterCaseAtTheStartOnly) {
    const struct {
        const char* name;
        bool begins;
    } cases[] = {
        {"018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52_hvd_agent_start_event_Parlox", true},
        {"018ad6cc-18a5-4ebe-a3b7-ace1c7414f52", true},
        {"018AD6CC-18A5-4EBE-A3B7-ACE1C7414F5", false},  // one character short
        {"x018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52", false},
        {"Media1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(names::beginsWithHostObjectPrefix(c.name), c.begins) << c.name;
}

// Upper and lower case ASCII letters differ by 0x20, as 0x41 and 0x61 do. So do 0x5B and 0x7B, and
// the bytes 0x84 and 0xA4, so a fold that ignores that bit without checking for a letter fails
// here.
TEST(SharedNames, OneObjectNameButForTheCaseOfAsciiLetters) {
    const struct {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"Media_Info_STREAM2VC", "media_info_stream2vc", true},
        {"Own.x", "OWN.X", true},
        {"", "", true},
        {"ab", "abc", false},
        {"a_b", "a-b", false},
        {"[", "{", false},                // 0x5B and 0x7B are no letters
        {"\xC3\xA4", "\xC3\x84", false},  // only ASCII letters fold
    };
    for (const auto& c : cases) EXPECT_EQ(names::sameObjectName(c.a, c.b), c.same) << c.a << " / " << c.b;
}
