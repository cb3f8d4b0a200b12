// The log file of the logging library's stand-in, and the text it writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace Nyx::nyxlogger {

// Opens the log file `path` for appending, as an spdlog sink, or gives null
// and, when the place was refused rather than unusable (a missing folder),
// says why in `refusal`.
//
// On POSIX the log goes only where the user decided: the file is opened
// without following a link and created owner-only (0600); a folder that
// belongs to another user than the user or root, a folder that others may
// write to without the sticky bit, and a file that belongs to another user
// than the user or root are refused. On Windows the file is opened by its
// wide name, with no further checks.
std::shared_ptr<spdlog::sinks::sink> openLogFileSink(const std::string& path, std::string& refusal);

// `text` with every control character written as an escape, so that no text
// can end a log line or forge another one: \n, \r and \t, other C0 controls
// and DEL as \xNN, the C1 controls and the Unicode line and paragraph
// separators as \uNNNN. The backslash itself stays as it is (Windows paths).
std::string escapeControlCharacters(std::string_view text);

}  // namespace Nyx::nyxlogger
