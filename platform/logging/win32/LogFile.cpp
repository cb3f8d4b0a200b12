// The log file on Windows: spdlog's rotating file sink, which renames the
// files and never splits a line, as the POSIX sink does.
#include <filesystem>
#include <spdlog/sinks/rotating_file_sink.h>

#include "platform/logging/LogFile.h"

namespace Nyx::nyxlogger {

namespace {

// The file name as spdlog takes it: our UTF-8 text as it is, or in UTF-16
// where spdlog takes wide names (Windows, whose narrow file names are in the
// ANSI code page, so that a folder with a non-ASCII name would be missed).
spdlog::filename_t spdlogFileName(const std::string& path) {
#ifdef SPDLOG_WCHAR_FILENAMES
    return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
#else
    return path;
#endif
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> openLogFileSink(const std::string& path, const LogRotation& rotation,
                                                     std::string& refusal) {
    refusal.clear();
    try {
        // spdlog counts the renamed files only, not the current one.
        return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            spdlogFileName(path), static_cast<std::size_t>(rotation.maxBytes), rotation.files - 1);
    } catch (const std::exception& error) {
        refusal = error.what();
        return nullptr;
    }
}

}  // namespace Nyx::nyxlogger
