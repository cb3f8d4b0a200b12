// The main of every test binary: each test process gets a session of its own,
// so that named objects of tests running in parallel never meet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"

int main(int argc, char** argv) {
    if (std::getenv("VELTRO_SESSION") == nullptr) {
        // Appended, not "t" + ...: GCC 12 at -O3 reports a false -Wrestrict
        // for a literal prepended to a temporary string.
        std::string session = "t";
        session += std::to_string(getpid());
        setenv("VELTRO_SESSION", session.c_str(), 1);
    }
    veltro::test::startProcessGuard();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    // What the session's processes left (killed peers and agents), and its
    // folder when nothing else is left in it.
    veltro::test::removeSessionLeftovers(std::getenv("VELTRO_SESSION"));
    return result;
}
