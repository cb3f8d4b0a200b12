// What the agent starts: a program with its whole command line, not waited
// for, as its own launcher would start it.
#include "veltro/os/Process.h"
#include "veltro/os/Spawn.h"
#include "veltro/os/Text.h"

namespace veltro::os {

uint32_t startProcess(const std::wstring& program, const std::wstring& commandLine) {
    ProcessOptions options;
    options.program = narrow(program);
    options.arguments = {narrow(commandLine)};
    options.bareCommandLine = true;
    options.defaultSignals = true;
    return startProcess(options).id;
}

}  // namespace veltro::os
