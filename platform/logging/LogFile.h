// The log file of the logging library's stand-in, and the text it writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace Nyx::nyxlogger {

// How far the log file grows: when a line would take the file past
// `maxBytes`, the file becomes `path.1` (`path.1` becomes `path.2`, and so on)
// and a new file is begun; `files` counts the files kept, the current one
// included, so the oldest, `path.<files-1>`, is dropped. A line is never
// split: one longer than `maxBytes` goes whole into a file of its own.
struct LogRotation {
    static constexpr std::uint64_t kDefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr unsigned kDefaultFiles = 5;
    static constexpr std::uint64_t kMinMaxBytes = 1024;
    static constexpr std::uint64_t kMaxMaxBytes = std::uint64_t{1} << 30;
    static constexpr unsigned kMinFiles = 1;
    static constexpr unsigned kMaxFiles = 100;
    std::uint64_t maxBytes = kDefaultMaxBytes;
    unsigned files = kDefaultFiles;
};

// The value of the environment variable `variable` when it is a plain
// decimal number within [minimum, maximum], `fallback` when it is unset;
// anything else is refused with a line on standard error naming the range,
// and `fallback` is used.
std::uint64_t numberFromEnvironment(const char* variable, std::uint64_t minimum, std::uint64_t maximum,
                                    std::uint64_t fallback);
// The same, silent: the refusal's line (empty when the value is taken), and
// the value to use in `value`.
std::string environmentRefusal(const char* variable, std::uint64_t minimum, std::uint64_t maximum,
                               std::uint64_t fallback, std::uint64_t& value);

// The rotation set by VELTRO_LOG_MAX_BYTES (bytes, 1 KiB to 1 GiB, 10 MiB
// when unset) and VELTRO_LOG_FILES (1 to 100, 5 when unset). A value that is
// not a plain decimal number in range is refused with a line on standard
// error, and the default is used in its place.
LogRotation logRotationFromEnvironment();

// Opens the log file `path` for appending, rotated as `rotation` says, as an
// spdlog sink, or gives null and says why in `refusal` (a refused place, a
// missing folder, the system's reason).
//
// On POSIX the log goes only where the user decided: the file is opened
// without following a link and created owner-only (0600); a folder that
// belongs to another user than the user or root, a folder that others may
// write to without the sticky bit, and a file that belongs to another user
// than the user or root are refused. Rotation keeps all of it: files are
// renamed within the checked folder (a link is moved as a link, never
// followed) and every new file is opened as the first one was. On Windows
// the file is opened by its wide name, with no further checks.
std::shared_ptr<spdlog::sinks::sink> openLogFileSink(const std::string& path, const LogRotation& rotation,
                                                     std::string& refusal);

// `text` with every control character written as an escape, so that no text
// can end a log line or forge another one: \n, \r and \t, other C0 controls
// and DEL as \xNN, the C1 controls and the Unicode line and paragraph
// separators as \uNNNN. The backslash itself stays as it is (Windows paths).
std::string escapeControlCharacters(std::string_view text);

}  // namespace Nyx::nyxlogger
