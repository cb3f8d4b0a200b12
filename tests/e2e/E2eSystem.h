// What the end-to-end tests need of the system beyond TestSupport.h, on each
// system: posix/E2eSystem.cpp and win32/E2eSystem.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace veltro::test::e2e {

// Whether a test can ask a child process to stop, as SIGTERM does, so that it
// ends cleanly on its own. Not on Windows: only a console's Ctrl-C or
// Ctrl-Break asks a process that, and tests under wine run without a console.
bool canAskToStop();
// Asks `child` to stop (SIGTERM), where canAskToStop(); elsewhere it runs on.
void askToStop(ChildProcess& child);

// Stops the process `pid` where it is (SIGSTOP), as a hung process stands,
// or lets it go on (SIGCONT); false where the system cannot (Windows).
bool holdProcess(uint32_t pid, bool held);

// The file that reads as empty and takes whatever is written to it.
const char* nullDevice();
// A file that never ends (zeros); null where the system has none (Windows).
const char* endlessInput();

// A named pipe that a program opens as its output file and that the test
// reads only when it chooses: until then the program's writes wait once the
// pipe's buffer (64 KiB on Linux) is full, as with a stalled consumer.
// POSIX (a FIFO); make() gives nothing on Windows.
class HeldPipe {
public:
    // Makes the pipe at `path` and opens its reading end, so that a program
    // opening `path` for writing goes on at once.
    static std::unique_ptr<HeldPipe> make(const std::string& path);
    // Makes the pipe at `path` and holds it open for writing without ever
    // writing: a program that reads `path` finds neither input nor its end,
    // as with a quiet producer.
    static std::unique_ptr<HeldPipe> quietInput(const std::string& path);
    ~HeldPipe();
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;

    // Reads into `into` until it holds `bytes` bytes, the writer has closed
    // the pipe, or `deadline` has passed; true when it holds `bytes`.
    bool readUntil(std::string& into, std::size_t bytes, std::chrono::milliseconds deadline);

private:
    explicit HeldPipe(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace veltro::test::e2e
