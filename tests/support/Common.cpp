// What the test support does the same way on every system: waiting for a
// condition, capturing the log and starting child processes.
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "veltro/os/Process.h"

namespace veltro::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& stdoutFile,
                           const std::string& stderrFile) {
    using veltro::os::StreamTarget;
    veltro::os::ProcessOptions options;
    options.program = program;
    options.arguments = args;
    options.environment = env;
    // An empty file name leaves the child on the test's own stream; any other name sends that
    // stream to the file.
    options.output = stdoutFile.empty() ? StreamTarget::inherited() : StreamTarget::replacing(stdoutFile);
    options.error = stderrFile.empty() ? StreamTarget::inherited() : StreamTarget::replacing(stderrFile);
    options.endWithParent = true;
    process_ = veltro::os::Child::start(options);
}

ChildProcess::~ChildProcess() {
    // A child that never started or has already exited is left alone. Otherwise the wait after the
    // kill reaps it, bounded by kKillWait so that a destructor cannot hang.
    if (started() && !process_.exited()) {
        process_.kill();
        process_.waitFor(veltro::os::Child::kKillWait);
    }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds deadline) {
    const auto status = process_.waitFor(deadline);
    if (!status) return std::nullopt;
    // The sign tells the two endings apart: exit code 3 gives 3, death by signal 9 gives -9.
    return status->signal != 0 ? -status->signal : status->code;
}

void ChildProcess::kill(int signal) { process_.signal(signal); }

void ChildProcess::terminate() { process_.kill(); }

bool processEnded(uint32_t pid) { return veltro::os::processStartMark(pid) == 0; }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        // One last check after the deadline, since the condition may have come true while this
        // thread was asleep or descheduled. With a deadline of 0ms the condition can therefore run
        // twice.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(2ms);
    }
}

// The old level is read before setLevel changes it, and the observer is added last, when all
// members exist.
LogCapture::LogCapture(int level) : previousLevel_(VirtualChannelLogger_level()) {
    VirtualChannelLogger_init(dir_.file("VirtualChannel.log"));
    VirtualChannelLogger_setLevel(level);
    VirtualChannelLogger_addObserver(this);
}

LogCapture::~LogCapture() {
    // Unregistered first, while mutex_ and lines_ still exist for onLogLine.
    VirtualChannelLogger_removeObserver(this);
    VirtualChannelLogger_setLevel(previousLevel_);
}

void LogCapture::onLogLine(const Nyx::nyxlogger::LogRecord& record) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{std::string(record.loggerName), record.level, std::string(record.function),
                          std::string(record.message)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts lines, not occurrences: a message holding the text twice adds 1, and an empty text
    // matches every line.
    for (const auto& line : lines_) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::size_t LogCapture::countExact(int level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.level == level && line.message == text ? 1 : 0;
    return n;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds deadline) const {
    // Each poll takes and releases mutex_ through count(), so logging threads can add lines
    // between polls.
    return waitUntil([&] { return contains(text); }, deadline);
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace veltro::test
