// The main of every test binary on Windows: each test process gets a session
// of its own (a part of the session namespace, see the seam's ObjectNames.h),
// so that named objects of tests running in parallel never meet.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (std::getenv("VELTRO_SESSION") == nullptr) {
        const std::string session = "t" + std::to_string(GetCurrentProcessId());
        _putenv_s("VELTRO_SESSION", session.c_str());
    }
    // No error dialogs from a crash or a missing library: a test fails instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
