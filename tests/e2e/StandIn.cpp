// e2e_stand_in: a program that the end-to-end tests start in place of a real
// one.
//
//   e2e_stand_in wait-for FILE   exits 0 once FILE exists (a command that a
//                                registered client runs until told to end);
//                                exits 1 when it has not appeared in 120 s
//   e2e_stand_in anything else   an "agent" that never signals its start:
//                                does nothing for 60 s, then exits 0 (as
//                                launched, it gets the agent's command line)
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    if (argc == 3 && std::string(argv[1]) == "wait-for") {
        std::error_code ignored;
        while (!std::filesystem::exists(argv[2], ignored)) {
            if (std::chrono::steady_clock::now() - start > 120s) return 1;
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }
    std::this_thread::sleep_for(60s);
    return 0;
}
