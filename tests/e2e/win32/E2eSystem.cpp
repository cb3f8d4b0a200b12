// The end-to-end tests' system calls on Windows.
#include "tests/e2e/E2eSystem.h"

namespace veltro::test::e2e {

bool canAskToStop() { return false; }

void askToStop(ChildProcess& /*child: Windows has no request to stop for a process without a console*/) {}

bool holdProcess(uint32_t /*pid: a console-less process cannot be stopped where it is under wine*/, bool /*held*/) {
    return false;
}

const char* nullDevice() { return "NUL"; }

const char* endlessInput() { return nullptr; }

std::unique_ptr<HeldPipe> HeldPipe::make(const std::string& /*path: no FIFOs on Windows*/) { return nullptr; }

std::unique_ptr<HeldPipe> HeldPipe::quietInput(const std::string& /*path: no FIFOs on Windows*/) { return nullptr; }

HeldPipe::~HeldPipe() = default;

bool HeldPipe::readUntil(std::string&, std::size_t, std::chrono::milliseconds) { return false; }

}  // namespace veltro::test::e2e
