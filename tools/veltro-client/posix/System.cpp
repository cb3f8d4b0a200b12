// veltro-client's processes, files and signals on POSIX.
#include "System.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace veltro::tool {

namespace {

std::atomic<int> stopSignalNumber{0};

void onStopSignal(int signalNumber) { stopSignalNumber.store(signalNumber); }

constexpr auto kPoll = std::chrono::milliseconds(20);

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

struct Child::State {
    pid_t pid = 0;
    bool reaped = false;
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// In a session of its own, with the stop signals back at their defaults and
// none blocked.
Child Child::startDetached(const std::string& program, const std::string& commandLine, const std::string& output,
                           std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signalNumber);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string path = program;
    std::string line = commandLine;
    char* argv[] = {path.data(), line.data(), nullptr};
    pid_t pid = 0;
    const int failure = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    Child child;
    if (failure != 0) {
        error = std::strerror(failure);
        return child;
    }
    child.state_ = std::make_unique<State>();
    child.state_->pid = pid;
    return child;
}

// SIGPIPE back at its default, so that the command ends as usual on a closed
// output.
Child Child::startCommand(const std::vector<std::string>& command, std::string& error) {
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failure = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    Child child;
    if (failure != 0) {
        error = std::strerror(failure);
        return child;
    }
    child.state_ = std::make_unique<State>();
    child.state_->pid = pid;
    return child;
}

Child::operator bool() const { return state_ != nullptr; }
uint32_t Child::pid() const { return state_ ? static_cast<uint32_t>(state_->pid) : 0; }

bool Child::ended(std::string& how, int& exitCode) {
    if (!state_) return true;
    if (state_->reaped) return true;
    int status = 0;
    const pid_t done = waitpid(state_->pid, &status, WNOHANG);
    if (done == 0) return false;
    state_->reaped = true;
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
    if (!state_ || state_->reaped) return;
    int status = 0;
    if (ask) {
        ::kill(state_->pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(state_->pid, &status, WNOHANG) != 0) {
                state_->reaped = true;
                return;
            }
            std::this_thread::sleep_for(kPoll);
        }
    }
    ::kill(state_->pid, SIGKILL);
    waitpid(state_->pid, &status, 0);
    state_->reaped = true;
}

void Child::forwardStop(int signalNumber) {
    if (state_ && !state_->reaped) ::kill(state_->pid, signalNumber);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool canAppendTo(const std::string& path, std::string& error) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (probe < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(probe);
    return true;
}

const char* discardedOutput() { return "/dev/null"; }

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

void useBinaryStandardStreams() {}

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace veltro::tool
