// A local client process for the host's tests: registers itself with the
// agent of the session and exits when told to.
//
//   host_test_client <client name> <client type> <quit file>
//
// Sends "SetHVDClientInfo" with its own process id and the client type, then
// waits until <quit file> exists (at most two minutes) and exits with 0.
// Exit codes: 2 wrong arguments, 3 the agent's INFO regions are missing,
// 4 the registration was not taken, 5 never told to quit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/toolkit/Toolkit.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: host_test_client <client name> <client type> <quit file>\n");
        return 2;
    }
    const std::string quitFile = argv[3];
    veltro::client::InfoChannel info(argv[1], {});
    if (!info.valid()) return 3;
    if (!info.setClientInfo(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(std::stoul(argv[2])))) return 4;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(quitFile)) {
        if (std::chrono::steady_clock::now() >= end) return 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
