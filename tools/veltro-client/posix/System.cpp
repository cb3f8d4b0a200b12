// veltro-client's files and signals on POSIX.
#include "tools/veltro-client/System.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/veltro-client/Support.h"

namespace veltro::tool {

namespace {

// Zero means no stop was requested. The signal handler writes this while ordinary code reads it,
// so it is atomic; a later signal replaces the earlier number.
std::atomic<int> stopSignalNumber{0};

void onStopSignal(int signalNumber) { stopSignalNumber.store(signalNumber); }

}  // namespace

// No SA_RESTART is set, so a blocking call such as read can fail with EINTR when a stop arrives,
// letting its caller look at stopRequested.
void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopSignalNumber.load() != 0; }

int stopSignal() { return stopSignalNumber.load(); }

std::string programFolder() {
    std::error_code failed;
    // The error_code overload keeps a failed lookup from throwing; the result is then the current
    // directory.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::string(".") : self.parent_path().string();
}

void Child::forwardStop(int signalNumber) { process_.signal(signalNumber); }

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // The regular-file test matters because directories can carry execute permission too. stat
    // follows symbolic links, so a link to a program passes.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

veltro::os::Status canAppendTo(const std::string& path) {
    // Really opening the file tests the permissions. Existing content stays, but a path that did
    // not exist is left as an empty file.
    const veltro::os::Handle probe(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!probe) return veltro::os::Status::systemFailure(static_cast<uint32_t>(errno));
    return {};
}

const char* discardedOutput() { return "/dev/null"; }

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

void useBinaryStandardStreams() {}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

long readInput(std::FILE* file, char* data, std::size_t size, uint32_t waitMs) {
    pollfd input{fileno(file), POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(waitMs));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return kNoInputYet;
    if (ready < 0) return kInputError;
    const ssize_t got = ::read(input.fd, data, size);
    if (got < 0) return errno == EINTR || errno == EAGAIN ? kNoInputYet : kInputError;
    return static_cast<long>(got);
}

}  // namespace veltro::tool
