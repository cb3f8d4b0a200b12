// The main of every test binary: each test process gets a session of its own,
// so that named objects of tests running in parallel never meet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (std::getenv("VELTRO_SESSION") == nullptr) {
        std::string session = "t" + std::to_string(getpid());
        setenv("VELTRO_SESSION", session.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    // The session's folder of named objects; removed when nothing is left in it.
    std::string folder = "/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + std::getenv("VELTRO_SESSION");
    rmdir(folder.c_str());
    return result;
}
