/*
 * Starts two agent processes joined over loopback, runs streams between them for a benchmark,
 * reads their CPU and memory figures from the system and takes them down again. start() gives both
 * sides the same random secret, launches the listening host, learns its port from a file, and then
 * configures and launches the peer with that port. Launch, shutdown and stream runs go through
 * startClientTool() and waitClientTool(), whose output lands in the work folder and is read back
 * as text. A side's pid stays non-zero from a successful launch until its end is confirmed, and
 * the destructor relies on that.
 */
#include "AgentPair.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"

namespace veltro::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Both tool deadlines are longer than the tool's own wait, so veltro-client can report a failure
// in its own words before waitClientTool() stops it.
constexpr auto kLaunchDeadline = 20s;     // veltro-client launch waits 10 s itself
constexpr auto kPortDeadline = 20s;       // the host's listening port appears
constexpr auto kShutdownDeadline = 20s;   // veltro-client shutdown waits 15 s itself
constexpr std::size_t kSecretBytes = 32;

// A file that cannot be opened gives an empty string, the same as an empty file; callers poll and
// parse on that basis. Reading to the end of the stream, not up to a size asked for beforehand,
// matters for /proc, whose files report a size of 0.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The 0600 mode applies when open() creates the file; one that exists keeps its mode and is
// emptied. Short writes are continued, and a failed write leaves the loop to be caught by the
// length comparison at the end.
bool writePrivate(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close() stands first so that the descriptor is released after a failed write too; an error
    // from close() also counts as a failure.
    return ::close(fd) == 0 && done == bytes.size();
}

// A start mark of 0 is taken to mean that there is no such process. The test for pid > 0 keeps the
// "no agent" value 0 out of the cast and the lookup.
bool running(pid_t pid) { return pid > 0 && veltro::os::processStartMark(static_cast<uint32_t>(pid)) != 0; }

// The last `lines` lines of `text` (a final newline ends the last line).
std::string lastLines(const std::string& text, std::size_t lines) {
    // Walks backwards from one newline to the one before it. For "a\nb\nc\n" and 2 lines, start
    // goes from 5 (the final newline) to 3 and then to 1, and the result is "b\nc\n".
    std::size_t start = text.size();
    if (start > 0 && text.back() == '\n') --start;
    for (; lines > 0 && start > 0; --lines) {
        const std::size_t newline = text.rfind('\n', start - 1);
        // Fewer lines than asked for: the whole text is the answer.
        if (newline == std::string::npos) return text;
        start = newline;
    }
    // start rests on the newline that ends the line before the wanted ones, so that character is
    // skipped.
    return start < text.size() && text[start] == '\n' ? text.substr(start + 1) : text.substr(start);
}

}  // namespace

void removeSessionFolder(const std::string& session) {
    std::error_code ignored;
    fs::remove_all(veltro::os::sessionObjectFolder(session), ignored);
}

std::string Programs::missing() const {
    // The first unreadable path is the one reported. R_OK asks for read permission alone, so a
    // program that may not be executed passes here and fails when it is started.
    for (const auto& [what, path] : {std::pair{"the agent", agent}, std::pair{"veltro-client", client},
                                     std::pair{"the SockBridge library", sockBridge}}) {
        if (::access(path.c_str(), R_OK) != 0) return std::string(what) + " is missing: " + path;
    }
    return {};
}

double processCpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec now{};
    // The process's own CPU clock counts in nanoseconds, which makes this the finer measure for
    // short runs; processCpuSplit() is bound to clock ticks.
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

CpuSplit processCpuSplit(pid_t pid) {
    CpuSplit split;
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces and ')', so the fields
    // are counted from the last ')' in the line.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return split;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // number follows the numbering of /proc/PID/stat, starting at 3 because the pid and the name
    // have been cut off. With 100 ticks a second, a field 14 of 250 becomes 2.5 s of user time.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) split.user = std::strtod(field.c_str(), nullptr) / tick;
        if (number == 15) split.system = std::strtod(field.c_str(), nullptr) / tick;
    }
    return split;
}

uint64_t voluntarySwitches(pid_t pid) {
    uint64_t total = 0;
    std::error_code error;
    // The kernel keeps this count per thread, so the threads are added up. Those that have already
    // ended are no longer listed, so a later total can be smaller than an earlier one.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream status(readText(task.path().string() + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            // The match must be at the start of the line, because "nonvoluntary_ctxt_switches:"
            // contains the same words. 24 is the length of the label; strtoull skips the blank
            // after it.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::strtoull(line.c_str() + 24, nullptr, 10);
        }
    }
    return total;
}

uint64_t peakResidentKiB(pid_t pid) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

std::map<std::string, std::string> AgentSide::environment() const {
    // The caller's variables go in first, so the three set below win over entries of the same
    // name.
    std::map<std::string, std::string> variables = agentEnvironment;
    variables["VELTRO_SESSION"] = session;
    variables["XDG_DATA_HOME"] = appData;
    variables["VELTRO_SOCKBRIDGE_CONFIG"] = bridgeFolder() + "/SockBridge.conf";
    return variables;
}

AgentPair::AgentPair(Programs programs, const std::string& clientName, const std::string& tag,
                     const std::map<std::string, std::string>& agentEnvironment)
    : programs_(std::move(programs)), clientName_(clientName) {
    // The benchmark's own process id keeps runs at the same time apart, and the tag keeps pairs
    // within one process apart: pid 4242 with tag "-b" gives "e2e-host-4242-b".
    const std::string id = std::to_string(::getpid()) + tag;
    host_.name = "host";
    host_.session = "e2e-host-" + id;
    peer_.name = "peer";
    peer_.session = "e2e-peer-" + id;
    host_.agentEnvironment = peer_.agentEnvironment = agentEnvironment;
}

AgentPair::~AgentPair() {
    for (AgentSide* side : {&peer_, &host_}) {
        // A polite shutdown comes first and endProcess() is used when that fails. After a
        // successful shutdown() the pid is 0, and what remains to do is remove the session folder.
        if (side->pid != 0 && running(side->pid) && !endAgent(*side)) {
            veltro::os::endProcess(static_cast<uint32_t>(side->pid));
        }
        removeSessionFolder(side->session);
    }
    // This has to come last, since endAgent() above still writes the tool's output files into the
    // work folder.
    if (!work_.empty() && !keepWork_) fs::remove_all(work_);
}

// Keeps the first failure, because later ones, such as those during clean-up, are often its
// consequences. Returning false lets callers write "return fail(...)".
bool AgentPair::fail(const std::string& text) {
    if (error_.empty()) error_ = text;
    return false;
}

bool AgentPair::start() {
    // mkdtemp() writes the unique name over the X characters, hence a writable array and not a
    // string literal.
    char folder[] = "/tmp/veltro-e2e-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return fail(std::string("cannot make a work folder: ") + std::strerror(errno));
    work_ = folder;
    std::string secret(kSecretBytes, '\0');
    std::random_device random;
    for (char& c : secret) c = static_cast<char>(random() & 0xff);
    for (AgentSide* side : {&host_, &peer_}) {
        side->appData = work_ + "/" + side->name + "-data";
        side->logDir = work_ + "/" + side->name + "-log";
        std::error_code error;
        fs::create_directories(side->bridgeFolder(), error);
        fs::create_directories(side->logDir, error);
        fs::permissions(side->bridgeFolder(), fs::perms::owner_all, fs::perm_options::replace, error);
        if (error || !writePrivate(side->bridgeFolder() + "/SockBridge.secret", secret)) {
            return fail("cannot prepare the " + side->name + "'s folder " + side->appData);
        }
        fs::copy_file(programs_.sockBridge, side->bridgeFolder() + "/SockBridge.so", error);
        if (error) return fail("cannot install SockBridge for the " + side->name + ": " + error.message());
    }

    // Port 0 leaves the choice of a free port to the system, and the port file tells which one it
    // was. The configuration must be on disk before launch(), which passes its path in the
    // environment.
    if (!install(host_, "mode = listen\naddress = 127.0.0.1\nport = 0\nport_file = SockBridge.port\n"
                        "secret = SockBridge.secret\n") ||
        !launch(host_)) {
        return false;
    }
    const std::string portFile = host_.bridgeFolder() + "/SockBridge.port";
    std::string port;
    // The port counts as complete once its final newline is there: "4071" caught in the middle of
    // writing is read again, "40713\n" ends the loop. A file that does not exist yet reads as
    // empty and keeps the loop going too.
    for (const auto end = Clock::now() + kPortDeadline; port.empty() || port.back() != '\n';) {
        if (Clock::now() >= end) {
            return fail("the host agent did not listen within 20 s; its log ends:\n" +
                        lastLines(readText(host_.logFile()), 15));
        }
        std::this_thread::sleep_for(20ms);
        port = readText(portFile);
    }
    port.pop_back();
    return install(peer_, "mode = connect\naddress = 127.0.0.1\nport = " + port + "\nsecret = SockBridge.secret\n") &&
           launch(peer_);
}

bool AgentPair::install(AgentSide& side, const std::string& configuration) {
    if (!writePrivate(side.bridgeFolder() + "/SockBridge.conf", configuration)) {
        return fail("cannot write the " + side.name + "'s SockBridge configuration");
    }
    return true;
}

bool AgentPair::launch(AgentSide& side) {
    std::string out;
    std::string err;
    const int code = runClientTool(side,
                                   {"launch", "--agent", programs_.agent, "--log-dir", side.logDir, "--client",
                                    clientName_, "--protocol", "TCPSocket", "--output", side.logDir + "/agent.out"},
                                   kLaunchDeadline, out, err);
    const std::string prefix = "agent started, process id ";
    if (code != 0 || out.rfind(prefix, 0) != 0) {
        return fail("the " + side.name + " agent did not start (veltro-client launch, exit code " +
                    std::to_string(code) + "): " + err + lastLines(readText(side.logDir + "/agent.out"), 10));
    }
    // The agent is started by the tool and is not a child of this process, so its id is taken from
    // the tool's text: "agent started, process id 5120" gives 5120.
    side.pid = static_cast<pid_t>(std::stol(out.substr(prefix.size())));
    return true;
}

bool AgentPair::shutdown() {
    bool ok = true;
    // endAgent() stands to the left of && so that the host is asked to end even when the peer did
    // not.
    for (AgentSide* side : {&peer_, &host_}) ok = endAgent(*side) && ok;
    return ok;
}

bool AgentPair::endAgent(AgentSide& side) {
    if (side.pid == 0) return true;
    std::string out;
    std::string err;
    const int code = runClientTool(side, {"shutdown", "--client", clientName_}, kShutdownDeadline, out, err);
    // Exit code 0 is not enough; the process must also be gone. On failure the pid is kept, which
    // lets the destructor try again and then kill the agent.
    if (code != 0 || running(side.pid)) {
        return fail("the " + side.name + " agent (process " + std::to_string(side.pid) + ") did not end: " + err);
    }
    side.pid = 0;
    return true;
}

int AgentPair::runClientTool(const AgentSide& side, const std::vector<std::string>& args,
                             std::chrono::milliseconds deadline, std::string& out, std::string& err) {
    // The running number gives each call output files of its own, so the texts of earlier calls
    // stay readable in the work folder.
    const std::string base = work_ + "/tool-" + std::to_string(++toolRuns_);
    const std::string outFile = base + ".out";
    const std::string errFile = base + ".err";
    veltro::os::Child child = startClientTool(side, args, outFile, errFile);
    if (!child) {
        err = error_;
        return -1;
    }
    const int code = waitClientTool(child, deadline);
    out = readText(outFile);
    err = readText(errFile);
    // The time-out is put into words here because the return below folds -2 into -1.
    if (code == -2) err = "veltro-client " + args.front() + " did not end in time; " + err;
    return code < 0 ? -1 : code;
}

namespace {

// The number after `before` in `text`, and the seconds after " in " that
// follow it ("sent N messages, ... in T s"); false when missing.
bool countAndSeconds(const std::string& text, const std::string& before, uint64_t& count, double& seconds) {
    // For "sent 500 messages, 32000 bytes in 0.25 s" and before = "sent ", count becomes 500 and
    // seconds 0.25. " in " is searched for from the match onwards, so earlier text cannot supply
    // it.
    const std::size_t at = text.find(before);
    if (at == std::string::npos) return false;
    count = std::stoull(text.substr(at + before.size()));
    const std::size_t in = text.find(" in ", at);
    if (in == std::string::npos) return false;
    seconds = std::stod(text.substr(in + 4));
    return true;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds deadline) {
    for (const auto end = Clock::now() + deadline; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
        if (fs::exists(path)) return true;
    }
    return false;
}

}  // namespace

bool AgentPair::runToolStream(const AgentSide& from, const AgentSide& to, const ToolStream& run,
                              ToolStreamResult& result) {
    // The files are named after the stream, so a name may be used once per pair: a leftover .ready
    // file would start the writer before the new reader is up.
    const std::string base = work_ + "/" + run.stream;
    const std::string region = std::to_string(run.region);
    std::vector<std::string> readArgs = {"read", "--stream", run.stream, "--size", region, "--out", run.output,
                                         "--ready-file", base + ".ready", "--timeout", "30000"};
    readArgs.insert(readArgs.end(), run.readerArgs.begin(), run.readerArgs.end());
    veltro::os::Child reader = startClientTool(to, readArgs, base + ".read.out", base + ".read.err");
    if (!reader) return false;
    // 35 s is longer than the reader's own --timeout of 30 s, so its error text is normally
    // written by the time it is read here.
    if (!waitForFile(base + ".ready", 35s)) {
        waitClientTool(reader, 1s);
        return fail("the reader's stream did not come up: " + readText(base + ".read.err"));
    }
    std::vector<std::string> writeArgs = {"write", "--stream", run.stream, "--size", region, "--in", run.input,
                                          "--message-size", std::to_string(run.messageSize), "--timeout", "30000",
                                          "--room-timeout", "0"};
    writeArgs.insert(writeArgs.end(), run.writerArgs.begin(), run.writerArgs.end());
    // Taken before the writer is started, so result.seconds includes the start-up of that tool,
    // which makes it differ from the tools' own figures.
    const auto start = Clock::now();
    veltro::os::Child writer = startClientTool(from, writeArgs, base + ".write.out", base + ".write.err");
    if (!writer) {
        waitClientTool(reader, 1s);
        return false;
    }
    // A non-zero exit code is no failure of this method; it is stored for the caller to judge.
    // Each wait has its own 900 s.
    result.writerExit = waitClientTool(writer, 900s);
    result.readerExit = waitClientTool(reader, 900s);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string wrote = readText(base + ".write.out") + readText(base + ".write.err");
    const std::string read = readText(base + ".read.err");
    if (!countAndSeconds(wrote, "sent ", result.sent, result.writerSeconds) ||
        !countAndSeconds(read, "received ", result.received, result.readerSeconds)) {
        return fail("unexpected output of veltro-client: " + wrote + read);
    }
    // For "received 500 messages, 32000 bytes" the 11 characters of " messages, " are skipped and
    // 32000 is read. Without that part the byte count is 0.
    const std::size_t bytes = read.find(" messages, ", read.find("received "));
    result.receivedBytes = bytes == std::string::npos ? 0 : std::stoull(read.substr(bytes + 11));
    return true;
}

veltro::os::Child AgentPair::startClientTool(const AgentSide& side, const std::vector<std::string>& args,
                                                    const std::string& outFile, const std::string& errFile) {
    veltro::os::ProcessOptions options;
    options.program = programs_.client;
    options.arguments = args;
    // The side's variables, with its session among them, decide which of the two agents the tool
    // talks to.
    for (const auto& [key, value] : side.environment()) options.environment[key] = value;
    options.input = veltro::os::StreamTarget::discarded();
    options.output = veltro::os::StreamTarget::replacing(outFile);
    options.error = veltro::os::StreamTarget::replacing(errFile);
    veltro::os::Child child = veltro::os::Child::start(options);
    if (!child) fail("cannot start " + programs_.client + ": " + veltro::os::systemErrorText(child.systemError()));
    return child;
}

int AgentPair::waitClientTool(veltro::os::Child& child, std::chrono::milliseconds deadline) {
    // An empty status means that the deadline passed. The tool is then stopped without any grace
    // period, so a wait that timed out leaves no process running.
    const auto status = child.waitFor(deadline);
    if (!status) {
        child.stop(0ms);
        return -2;
    }
    return status->signal != 0 || status->systemError != 0 ? -1 : status->code;
}

std::atomic<bool> stopRequested{false};

namespace {
// Does no more than set a flag, since little else is allowed inside a signal handler; the code
// that polls the flag does the actual stopping.
extern "C" void onStopSignal(int) { stopRequested.store(true); }
}  // namespace

void catchStopSignals() {
    // The zeroed flags leave out SA_RESTART, so a blocking call that is interrupted can return
    // with EINTR and give its caller a chance to look at stopRequested.
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace veltro::bench
