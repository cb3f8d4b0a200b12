// veltro-client's processes, files and signals on POSIX.
#include "System.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Support.h"

namespace veltro::tool {

namespace {

std::atomic<int> stopSignalNumber{0};

void onStopSignal(int signalNumber) { stopSignalNumber.store(signalNumber); }

constexpr auto kPoll = std::chrono::milliseconds(20);

pid_t childPid(const veltro::os::StartedProcess& process) { return static_cast<pid_t>(process.id); }

}  // namespace

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopSignalNumber.load() != 0; }

int stopSignal() { return stopSignalNumber.load(); }

bool processAlive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (name) S ...": the state follows the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::string programFolder() {
    std::error_code failed;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::string(".") : self.parent_path().string();
}

bool Child::ended(std::string& how, int& exitCode) {
    if (!process_ || reaped_) return true;
    int status = 0;
    const pid_t done = waitpid(childPid(process_), &status, WNOHANG);
    if (done == 0) return false;
    reaped_ = true;
    if (done < 0) {
        how = std::string("unknown (") + std::strerror(errno) + ")";
        exitCode = 1;
    } else if (WIFEXITED(status)) {
        how = "exit code " + std::to_string(WEXITSTATUS(status));
        exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        how = "signal " + std::to_string(WTERMSIG(status));
        exitCode = 128 + WTERMSIG(status);
    } else {
        how = "status " + std::to_string(status);
        exitCode = 1;
    }
    return true;
}

void Child::stop(bool ask) {
    if (!process_ || reaped_) return;
    const pid_t pid = childPid(process_);
    int status = 0;
    if (ask) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid, &status, WNOHANG) != 0) {
                reaped_ = true;
                return;
            }
            std::this_thread::sleep_for(kPoll);
        }
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    reaped_ = true;
}

void Child::forwardStop(int signalNumber) {
    if (process_ && !reaped_) ::kill(childPid(process_), signalNumber);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

veltro::os::Status canAppendTo(const std::string& path) {
    const veltro::os::Handle probe(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!probe) return veltro::os::Status::systemFailure(static_cast<uint32_t>(errno));
    return {};
}

const char* discardedOutput() { return "/dev/null"; }

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

void useBinaryStandardStreams() {}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

}  // namespace veltro::tool
