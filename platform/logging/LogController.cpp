// The logging library's stand-in: a log controller on spdlog, one file sink
// shared by every logger name.
#include <algorithm>
#include <utility>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "LogFile.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace Nyx::nyxlogger {

// Gives a name a fixed address: NyxLogger_getLogger keeps one object per name, so callers can hold
// the pointer. It writes nothing itself.
class Logger {
public:
    explicit Logger(std::string loggerName) : name(std::move(loggerName)) {}
    const std::string name;
};

namespace {

// A number outside the five named levels becomes trace, so its line is still written: the loggers
// and the file sink let trace through.
spdlog::level::level_enum toSpdlog(int level) {
    switch (level) {
    case LOG_FATAL: return spdlog::level::critical;
    case LOG_ERROR: return spdlog::level::err;
    case LOG_WARNING: return spdlog::level::warn;
    case LOG_INFO: return spdlog::level::info;
    case LOG_DEBUG: return spdlog::level::debug;
    default: return spdlog::level::trace;
    }
}

// "void Ns::Class::Operation(int) const" -> "Ns::Class::Operation".
std::string_view qualifiedName(std::string_view signature) {
    // Without a bracket `open` is npos, and substr then keeps the whole text.
    std::size_t open = signature.find('(');
    std::string_view head = signature.substr(0, open);
    // The name starts after the last blank that is outside template brackets.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<') ++depth;
        // A `>` that closes nothing, as in `operator->`, must not take the depth below zero, or
        // later blanks would be missed.
        if (c == '>' && depth > 0) --depth;
        // In "std::map<int, int> Ns::f" the blank after the comma is at depth 1 and is passed
        // over; the one before Ns counts, which leaves "Ns::f".
        if (c == ' ' && depth == 0) start = i + 1;
    }
    return head.substr(start);
}

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%l] [%t] [%n] %s:%# %! - %v";

// Fatal errors, errors and warnings go to standard error as well as to the
// log, one line each ("error: <message>"): a service manager's journal and a
// terminal show them without anyone opening the log.
constexpr const char* kStandardErrorPattern = "%l: %v";

class FileLogController final : public LogController {
public:
    // Without a file sink (none could be opened) only standard error is
    // written, and `path` is empty.
    FileLogController(std::string path, std::shared_ptr<spdlog::sinks::sink> fileSink)
        : path_(std::move(path)), fileSink_(std::move(fileSink)) {
        if (fileSink_) {
            fileSink_->set_pattern(kPattern);
            fileSink_->set_level(spdlog::level::trace);
        }
        warningSink_->set_pattern(kStandardErrorPattern);
        warningSink_->set_level(spdlog::level::warn);
    }

    ~FileLogController() override { flush(); }

    void log(std::string_view loggerName, int level, const char* file, int line, const char* function,
             const std::string& message) override {
        std::string_view name = qualifiedName(function);
        // The view ends at the bracket without a terminator, while source_loc wants a C string;
        // this copy lives until the log call is over.
        std::string functionName(name);
        spdlog::logger* target = loggerFor(loggerName);
        // The message is an argument and not the format, so braces in it are printed as they
        // stand.
        target->log(spdlog::source_loc{file, line, functionName.c_str()}, toSpdlog(level), "{}", message);
    }

    // Loggers made later read appenderType_ in configure, so only the existing ones are changed
    // here. A type that matches none of the three constants leaves them without a sink, and their
    // lines go nowhere.
    void setAppenderType(int type) override {
        std::lock_guard lock(mutex_);
        appenderType_ = type;
        for (auto& [name, logger] : loggers_) configure(*logger);
    }

    // A flush that fails (a full disk) costs the lines, never the process:
    // this runs from destructors and from the peer's CTL_LOGFLUSH alike.
    void flush() override {
        std::lock_guard lock(mutex_);
        try {
            if (fileSink_) fileSink_->flush();
        } catch (const std::exception&) {
        }
    }

    const std::string& path() const override { return path_; }

private:
    spdlog::logger* loggerFor(std::string_view name) {
        std::lock_guard lock(mutex_);
        // The map's less<> compares with the view directly, so a string is built only for a new
        // name.
        auto it = loggers_.find(name);
        if (it == loggers_.end()) {
            auto logger = std::make_unique<spdlog::logger>(std::string(name));
            configure(*logger);
            it = loggers_.emplace(std::string(name), std::move(logger)).first;
        }
        // Entries are never removed, so the pointer holds for as long as this controller does.
        return it->second.get();
    }

    // Called with mutex_ held.
    void configure(spdlog::logger& logger) {
        auto& sinks = logger.sinks();
        sinks.clear();
        if (fileSink_ && (appenderType_ == APPENDER_FILE || appenderType_ == APPENDER_FILE_AND_CONSOLE)) {
            sinks.push_back(fileSink_);
        }
        if (appenderType_ == APPENDER_CONSOLE || appenderType_ == APPENDER_FILE_AND_CONSOLE) {
            if (!consoleSink_) {
                consoleSink_ = std::make_shared<spdlog::sinks::stderr_sink_mt>();
                consoleSink_->set_pattern(kPattern);
            }
            sinks.push_back(consoleSink_);
        } else {
            sinks.push_back(warningSink_);
        }
        logger.set_level(spdlog::level::trace);
        // Every line reaches the file at once: readers of the log (people,
        // tools, tests) see what happened up to the last call.
        logger.flush_on(spdlog::level::trace);
    }

    const std::string path_;
    std::shared_ptr<spdlog::sinks::sink> fileSink_;
    std::shared_ptr<spdlog::sinks::sink> consoleSink_;
    const std::shared_ptr<spdlog::sinks::sink> warningSink_ = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::mutex mutex_;
    int appenderType_ = APPENDER_FILE;
    std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers_;
};

constexpr const char* kLevelVariable = "VELTRO_LOG_LEVEL";

int initialLevel() { return static_cast<int>(numberFromEnvironment(kLevelVariable, LOG_FATAL, LOG_TRACE, LOG_DEBUG)); }

// The state behind the free functions. The controller, the observers and the named loggers each
// have their own mutex, so a slow observer does not hold up a lookup of the controller.
struct Facade {
    std::mutex mutex;
    std::shared_ptr<LogController> controller;
    std::atomic<int> level{initialLevel()};
    std::mutex observersMutex;
    // Not owned: an observer must be removed before it is destroyed.
    std::set<LogObserver*> observers;
    std::mutex loggersMutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Facade& facade() {
    // Never deleted, so destructors that log while the process shuts down still find the mutexes
    // alive.
    static Facade* instance = new Facade();  // lives until the process ends
    return *instance;
}

// Hands every written line to the observers as well.
class ObservedController final : public LogController {
public:
    explicit ObservedController(std::unique_ptr<LogController> inner) : inner_(std::move(inner)) {}
    // Every line passes here, whoever wrote it and whatever it holds: text of
    // the peer or of a client (stream names, INFO fields) can end no line and
    // forge none.
    void log(std::string_view loggerName, int level, const char* file, int line, const char* function,
             const std::string& text) override {
        const std::string message = escapeControlCharacters(text);
        inner_->log(loggerName, level, file, line, function, message);
        Facade& f = facade();
        // Held while the observers run, so onLogLine must not log through this controller or add
        // or remove observers: the mutex is not recursive.
        std::lock_guard lock(f.observersMutex);
        if (f.observers.empty()) return;
        LogRecord record{loggerName, level, file, line, qualifiedName(function), message};
        for (LogObserver* observer : f.observers) observer->onLogLine(record);
    }
    void setAppenderType(int type) override { inner_->setAppenderType(type); }
    void flush() override { inner_->flush(); }
    const std::string& path() const override { return inner_->path(); }

private:
    std::unique_ptr<LogController> inner_;
};

}  // namespace
}  // namespace Nyx::nyxlogger

using namespace Nyx::nyxlogger;

bool VirtualChannelLogger_init(const std::string& path) {
    std::string refusal;
    std::shared_ptr<spdlog::sinks::sink> sink = openLogFileSink(path, logRotationFromEnvironment(), refusal);
    if (!sink) {
        if (refusal.empty()) refusal = "it cannot be opened";
        const std::string line = "Log file " + escapeControlCharacters(path) + " refused: " +
                                 escapeControlCharacters(refusal) + "; logging goes on without it\n";
        std::fputs(line.c_str(), stderr);
        // The first log that cannot be opened still leaves the warnings and
        // errors on standard error; a later one keeps the log in use.
        Facade& f = facade();
        std::lock_guard lock(f.mutex);
        if (!f.controller) {
            f.controller = std::make_shared<ObservedController>(std::make_unique<FileLogController>("", nullptr));
        }
        return false;
    }
    auto controller = std::make_shared<ObservedController>(std::make_unique<FileLogController>(path, sink));
    Facade& f = facade();
    std::shared_ptr<LogController> previous;
    {
        std::lock_guard lock(f.mutex);
        previous = std::exchange(f.controller, controller);
    }
    return true;  // `previous` flushes and closes its file as it goes
}

bool VirtualChannelLogger_check(const std::string& path, std::vector<std::string>& problems) {
    const std::size_t before = problems.size();
    std::uint64_t value = 0;
    for (const auto& [variable, minimum, maximum, fallback] :
         {std::tuple{kLevelVariable, std::uint64_t{LOG_FATAL}, std::uint64_t{LOG_TRACE}, std::uint64_t{LOG_DEBUG}},
          std::tuple{"VELTRO_LOG_MAX_BYTES", LogRotation::kMinMaxBytes, LogRotation::kMaxMaxBytes,
                     LogRotation::kDefaultMaxBytes},
          std::tuple{"VELTRO_LOG_FILES", std::uint64_t{LogRotation::kMinFiles}, std::uint64_t{LogRotation::kMaxFiles},
                     std::uint64_t{LogRotation::kDefaultFiles}}}) {
        if (std::string refusal = environmentRefusal(variable, minimum, maximum, fallback, value); !refusal.empty()) {
            problems.push_back(std::move(refusal));
        }
    }
    std::string refusal;
    if (!openLogFileSink(path, LogRotation{}, refusal)) {
        problems.push_back("Log file " + escapeControlCharacters(path) + " refused: " +
                           escapeControlCharacters(refusal.empty() ? "it cannot be opened" : refusal));
    }
    return problems.size() == before;
}

// Does nothing before a successful init, and the type is not remembered: each new controller
// starts with the file alone.
void VirtualChannelLogger_setAppenderType(int type) {
    if (auto controller = VirtualChannelLogger_getInstance()) controller->setAppenderType(type);
}

// Null until an init has succeeded. The caller shares ownership, so a controller replaced
// meanwhile lives on until the caller is done.
std::shared_ptr<LogController> VirtualChannelLogger_getInstance() {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    return f.controller;
}

void VirtualChannelLogger_flush() {
    if (auto controller = VirtualChannelLogger_getInstance()) controller->flush();
}

void VirtualChannelLogger_flushBufferIfAllowed() { VirtualChannelLogger_flush(); }

// Values outside the range move to its nearest end: 9 is stored as 6, -1 as 0.
void VirtualChannelLogger_setLevel(int level) { facade().level.store(std::clamp(level, 0, 6)); }
// Relaxed is enough because no other data depends on the level; a thread may see a change slightly
// late.
int VirtualChannelLogger_level() { return facade().level.load(std::memory_order_relaxed); }

// The pointer must not be null, since log() calls through it. Adding the same observer twice still
// gives it each line once.
void VirtualChannelLogger_addObserver(LogObserver* observer) {
    Facade& f = facade();
    std::lock_guard lock(f.observersMutex);
    f.observers.insert(observer);
}

// Waits for a delivery in progress, so once this returns the observer gets no more calls and may
// be destroyed. An unknown pointer is ignored.
void VirtualChannelLogger_removeObserver(LogObserver* observer) {
    Facade& f = facade();
    std::lock_guard lock(f.observersMutex);
    f.observers.erase(observer);
}

// The same name gives the same pointer each time, valid until the process ends; callers must not
// delete it.
Logger* NyxLogger_getLogger(const char* name) {
    if (name == nullptr) return nullptr;
    Facade& f = facade();
    std::lock_guard lock(f.loggersMutex);
    auto it = f.loggers.find(std::string_view(name));
    if (it == f.loggers.end()) it = f.loggers.emplace(name, std::make_unique<Logger>(name)).first;
    return it->second.get();
}

// The static string gives the null case something to refer to after the return.
const std::string& NyxLogger_getName(const Logger* logger) {
    static const std::string empty;
    return logger != nullptr ? logger->name : empty;
}
