// Starting a child process on POSIX: fork, then in the child the options
// (parent-death signal, session, signals, standard streams) and exec. A pipe
// that exec closes tells the parent whether the program started, and why not.
#include "veltro/os/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "veltro/os/Error.h"

extern char** environ;

namespace veltro::os {

namespace {

// Everything the child needs, made before fork: in between fork and exec a
// process with threads may make async-signal-safe calls alone.
struct ChildPlan {
    std::vector<std::string> candidates;  // the paths to try, in order
    std::vector<std::string> argumentStrings;
    std::vector<char*> argv;
    std::vector<std::string> environmentStrings;
    std::vector<char*> envp;
};

std::vector<std::string> candidatePaths(const ProcessOptions& options) {
    if (!options.searchPath || options.program.find('/') != std::string::npos) return {options.program};
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + options.program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return candidates;
}

void makePlan(const ProcessOptions& options, ChildPlan& plan) {
    plan.candidates = candidatePaths(options);
    plan.argumentStrings.push_back(options.program);
    plan.argumentStrings.insert(plan.argumentStrings.end(), options.arguments.begin(), options.arguments.end());
    for (std::string& argument : plan.argumentStrings) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    if (options.environment.empty()) return;
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment) merged[name] = value;
    for (const auto& [name, value] : merged) plan.environmentStrings.push_back(name + "=" + value);
    for (std::string& entry : plan.environmentStrings) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
}

// Points standard stream `target` at `stream`; false with errno set.
bool redirect(const StreamTarget& stream, int target) {
    int flags = O_CLOEXEC;
    const char* path = stream.path.c_str();
    switch (stream.kind) {
    case StreamTarget::Kind::Inherited: return true;
    case StreamTarget::Kind::AsOutput: return dup2(STDOUT_FILENO, target) == target;
    case StreamTarget::Kind::Discarded:
        path = "/dev/null";
        flags |= target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        break;
    case StreamTarget::Kind::Replaced: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case StreamTarget::Kind::Appended: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) return false;
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;  // kept across exec
    const bool moved = dup2(fd, target) == target;
    ::close(fd);
    return moved;
}

[[noreturn]] void failChild(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    _exit(127);
}

[[noreturn]] void runChild(const ProcessOptions& options, const ChildPlan& plan, pid_t parent, int report) {
    if (options.endWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) failChild(report);
    if (options.detached && setsid() < 0) failChild(report);
    if (options.defaultSignals) {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signalNumber, &defaultAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (!redirect(options.input, STDIN_FILENO) || !redirect(options.output, STDOUT_FILENO) ||
        !redirect(options.error, STDERR_FILENO)) {
        failChild(report);
    }
    char* const* envp = plan.envp.empty() ? environ : plan.envp.data();
    // As execvp does: a program found but not allowed to run is the reason
    // given when no later folder has it either.
    int reason = ENOENT;
    for (const std::string& candidate : plan.candidates) {
        execve(candidate.c_str(), plan.argv.data(), envp);
        if (errno != ENOENT && errno != ENOTDIR && reason != EACCES) reason = errno;
    }
    errno = reason;
    failChild(report);
}

}  // namespace

StartedProcess startProcess(const ProcessOptions& options) {
    StartedProcess started;
    ChildPlan plan;
    makePlan(options, plan);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        started.systemError = static_cast<uint32_t>(errno);
        setLastError(kErrorFileNotFound);
        return started;
    }
    Handle reportRead(ends[0]);
    Handle reportWrite(ends[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) runChild(options, plan, parent, reportWrite.get());
    reportWrite.reset();
    if (pid < 0) {
        started.systemError = static_cast<uint32_t>(errno);
        setLastError(kErrorFileNotFound);
        return started;
    }
    int childError = 0;
    ssize_t got = 0;
    while ((got = ::read(reportRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got == sizeof childError) {
        // It never ran the program: reaped here, as nobody else knows of it.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        started.systemError = static_cast<uint32_t>(childError);
        setLastError(kErrorFileNotFound);
        return started;
    }
    started.id = static_cast<uint32_t>(pid);
    return started;
}

}  // namespace veltro::os
