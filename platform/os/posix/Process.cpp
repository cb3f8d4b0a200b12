// Process facts, handles, the command line and what the process shows its
// user, POSIX flavour.
#include "veltro/os/Error.h"
#include "veltro/os/Handle.h"
#include "veltro/os/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "veltro/os/Text.h"

namespace veltro::os {

void HandleTraits::close(Native fd) noexcept { ::close(fd); }

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {

// The state and start time (in clock ticks since boot) in /proc/<pid>/stat;
// false when the file cannot be read or parsed.
bool readProcessStat(uint32_t pid, char& state, uint64_t& startTime) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    // The command name, in parentheses, may hold blanks and parentheses: the
    // fields start after the last ')'. Then: state (field 3), and the start
    // time is field 22.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    if (!(fields >> state)) return false;
    for (int skipped = 4; skipped < 22; ++skipped) {
        if (!(fields >> field)) return false;
    }
    return static_cast<bool>(fields >> startTime);
}

}  // namespace

uint32_t processStartMark(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return 0;
    char state = 0;
    uint64_t startTime = 0;
    if (readProcessStat(pid, state, startTime)) {
        // A zombie has ended; only its exit status waits for its parent.
        if (state == 'Z' || state == 'X' || state == 'x') return 0;
        const uint32_t mark = static_cast<uint32_t>(startTime ^ (startTime >> 32));
        return mark > 1 ? mark : mark + 2;
    }
    // No /proc: whether the id is in use is all there is to know.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1u : 0u;
}

uint64_t raiseHandleLimit() {
    // Without a hard limit the kernel's own bound (fs.nr_open, 2^20 unless
    // raised) still applies; asking for more would fail.
    constexpr rlim_t kKernelBound = rlim_t{1} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t most = limit.rlim_max == RLIM_INFINITY ? kKernelBound : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= most) return static_cast<uint64_t>(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = most;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<uint64_t>(most);
    return static_cast<uint64_t>(limit.rlim_cur);
}

void endProcess(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return;
    kill(static_cast<pid_t>(pid), SIGKILL);
}

void terminateCurrentProcess(uint32_t exitCode) {
    std::fflush(nullptr);
    _exit(static_cast<int>(exitCode));
}

std::wstring commandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // NUL-separated arguments; the first is the program.
    std::string line;
    std::size_t start = all.find('\0');
    bool first = true;
    while (start != std::string::npos && start + 1 < all.size()) {
        std::size_t end = all.find('\0', start + 1);
        if (!first) line += ' ';
        line.append(all, start + 1, (end == std::string::npos ? all.size() : end) - start - 1);
        first = false;
        start = end;
    }
    return widen(line);
}

void messageBox(const std::wstring& text, const std::wstring& caption) {
    std::fprintf(stderr, "%s: %s\n", narrow(caption).c_str(), narrow(text).c_str());
    std::fflush(stderr);
}

void writeStandardError(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void showText(const std::string& text, const std::wstring&) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool isWow64Process() { return false; }

}  // namespace veltro::os
