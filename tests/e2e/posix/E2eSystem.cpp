// The end-to-end tests' system calls on POSIX.
#include "E2eSystem.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace veltro::test::e2e {

bool writePrivateFile(const std::string& path, const std::string& bytes) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::remove(path, error);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    return out.good() && !error;
}

void killProcess(uint32_t pid) {
    if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool canAskToStop() { return true; }

void askToStop(ChildProcess& child) { child.kill(SIGTERM); }

const char* nullDevice() { return "/dev/null"; }

}  // namespace veltro::test::e2e
