// test_sleeper SECONDS: a process for the tests to watch; sleeps, then exits 0.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[1])));
    return 0;
}
