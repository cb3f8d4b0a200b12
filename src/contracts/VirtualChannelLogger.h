// The logging library contract: a process-wide log controller that writes one
// line per call (time, level, thread, logger name, source file, line, function
// and message), and named logger handles fetched once by each module.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Nyx::nyxlogger {

enum LogLevel : int {
    LOG_FATAL = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_TRACE = 6,
};

enum LogAppenderType : int {
    APPENDER_NONE = 0,
    APPENDER_CONSOLE = 1,
    APPENDER_FILE = 2,
    APPENDER_FILE_AND_CONSOLE = 3,
};

// One log line as handed to observers.
struct LogRecord {
    std::string_view loggerName;
    int level;
    std::string_view file;
    int line;
    std::string_view function;  // the qualified name, such as "Ns::Class::Operation"
    std::string_view message;
};

// Sees every line that passes the level filter, on the logging thread, after
// it has been written. Must not log itself.
class LogObserver {
public:
    virtual void onLogLine(const LogRecord& record) = 0;
    virtual ~LogObserver() = default;
};

class LogController {
public:
    virtual ~LogController() = default;
    // Writes one line. `function` may be a full signature; it is shortened to
    // the operation's qualified name.
    virtual void log(std::string_view loggerName, int level, const char* file, int line, const char* function,
                     const std::string& message) = 0;
    virtual void setAppenderType(int type) = 0;
    virtual void flush() = 0;
    // The file that this controller writes.
    virtual const std::string& path() const = 0;
};

// An opaque logger handle.
class Logger;

}  // namespace Nyx::nyxlogger

// (Re)opens logging into the file `path`. On failure the previous controller
// stays in place and false is returned; when there was none, one without a
// file takes its place. Fatal errors, errors and warnings also go to
// standard error, whatever the file.
bool VirtualChannelLogger_init(const std::string& path);
// Whether logging into the file `path` would start as the environment sets
// it, without starting it: the file can be opened for appending (it is
// created when missing, empty) and VELTRO_LOG_LEVEL, VELTRO_LOG_MAX_BYTES and
// VELTRO_LOG_FILES are in range. Each problem is appended to `problems` as a
// line; true when there is none.
bool VirtualChannelLogger_check(const std::string& path, std::vector<std::string>& problems);
void VirtualChannelLogger_setAppenderType(int type);
// The current controller; empty before the first init. Its path() is empty
// when it writes no file.
std::shared_ptr<Nyx::nyxlogger::LogController> VirtualChannelLogger_getInstance();
void VirtualChannelLogger_flush();
void VirtualChannelLogger_flushBufferIfAllowed();

// Lines above `level` (1 fatal ... 6 trace) are filtered out. The level starts
// at the value of the environment variable VELTRO_LOG_LEVEL, or 5 (debug).
void VirtualChannelLogger_setLevel(int level);
int VirtualChannelLogger_level();
inline bool VirtualChannelLogger_isEnabled(int level) { return level <= VirtualChannelLogger_level(); }

void VirtualChannelLogger_addObserver(Nyx::nyxlogger::LogObserver* observer);
void VirtualChannelLogger_removeObserver(Nyx::nyxlogger::LogObserver* observer);

// The handle of the logger `name`; the same handle for the same name.
Nyx::nyxlogger::Logger* NyxLogger_getLogger(const char* name);
const std::string& NyxLogger_getName(const Nyx::nyxlogger::Logger* logger);

// The "VirtualChannel" logger, which the agent and its host process log to,
// fetched once.
inline Nyx::nyxlogger::Logger* virtualChannelLogger() {
    static Nyx::nyxlogger::Logger* const handle = NyxLogger_getLogger("VirtualChannel");
    return handle;
}

// Logs `expression` (anything that streams into an ostream) at `level` through
// the logger handle `logger`, when the level is enabled and a controller exists.
#define NYX_LOG(logger, level, expression)                                                                     \
    do {                                                                                                        \
        if (VirtualChannelLogger_isEnabled(level)) {                                                            \
            auto nyxController_ = VirtualChannelLogger_getInstance();                                           \
            if (nyxController_ && (logger) != nullptr) {                                                        \
                std::ostringstream nyxStream_;                                                                  \
                nyxStream_ << expression;                                                                       \
                nyxController_->log(NyxLogger_getName(logger), level, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                    nyxStream_.str());                                                          \
            }                                                                                                   \
        }                                                                                                       \
    } while (0)
