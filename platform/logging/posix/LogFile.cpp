// The log file on POSIX: opened relative to its folder once that folder has
// been checked, without following a link, owner-only when created, written
// with one write() per line, and rotated by size.
//
// The rotation is written here rather than taken from spdlog's rotating file
// sink: that sink opens and renames by path, so a new file would follow a
// link planted in the folder and be created with the process's umask, while
// this one renames relative to the folder it checked once and opens every
// new file as the first one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <spdlog/sinks/base_sink.h>

#include "platform/logging/LogFile.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Handle.h"

namespace Nyx::nyxlogger {

namespace {

using veltro::os::Handle;

std::string foreignOwnerText(const veltro::os::FileAccess& access) {
    return "belongs to user " + std::to_string(access.ownerUid) + ", neither this user nor root";
}

// Opens `name` in `directory` for appending as the log file may be opened,
// or gives an empty handle and, where it was refused, says why in `refusal`.
Handle openInFolder(int directory, const std::string& name, std::string& refusal) {
    Handle file(::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                         0600));
    if (!file) {
        refusal = errno == ELOOP ? std::string("it is a symbolic link") : std::string("it cannot be opened: ") + std::strerror(errno);
        return file;
    }
    const veltro::os::FileAccess access = veltro::os::fileAccess(file.get());
    if (access.systemError != 0) {
        refusal = std::string("it cannot be read: ") + std::strerror(static_cast<int>(access.systemError));
        return {};
    }
    if (!access.ownedByUser && !access.ownedBySystem) {
        refusal = "it " + foreignOwnerText(access);
        return {};
    }
    return file;
}

// Appends every formatted line to the file at once: readers of the log see
// what happened up to the last call, and a process that dies loses nothing
// written. A failed write (a full disk) costs the line, never the process:
// the first such failure is said on standard error, and the next line that
// can be written is preceded by one that counts the lines lost.
// Before a line that would take the file past its size, the files move up
// one place and a new file is begun, with the start-up lines first.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, Handle folder, std::string name, Handle file, const LogRotation& rotation)
        : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)),
          rotation_(rotation),
          startupRoom_(std::min<std::uint64_t>(kStartupBytes, rotation.maxBytes / 8)) {
        measure();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (!file_) reopen();
        if (rotates_ && size_ > 0 && size_ + line.size() > rotation_.maxBytes) {
            rotate();
            // However much is logged later, every file holds how the
            // process started.
            if (file_ && size_ == 0) writeWhole(startup_.data(), startup_.size());
        }
        if (!file_) return;
        if (startupLines_ < kStartupLines) {
            if (startup_.size() + line.size() <= startupRoom_) {
                startup_.append(line.data(), line.size());
                ++startupLines_;
            } else {
                startupLines_ = kStartupLines;  // the start-up is what came before
            }
        }
        if (lost_ > 0) {
            spdlog::memory_buf_t note;
            const std::string text = std::to_string(lost_) + " log lines were lost before this one: " + lostReason_;
            formatter_->format(spdlog::details::log_msg(message.logger_name, spdlog::level::warn, text), note);
            if (!writeWhole(note.data(), note.size())) return lineLost();
            lost_ = 0;
        }
        if (!writeWhole(line.data(), line.size())) lineLost();
    }
    void flush_() override {}

private:
    // The first lines written (at most so many, and so many bytes, and an
    // eighth of a file) are the process's start-up: every file that rotation
    // begins begins with them, so that no amount of later lines rotates them
    // out of the log.
    static constexpr unsigned kStartupLines = 64;
    static constexpr std::uint64_t kStartupBytes = 16 * 1024;

    // False when the system took less than all of it (the file then ends
    // mid-line, as a full disk leaves it).
    bool writeWhole(const char* data, std::size_t left) {
        while (left > 0) {
            const ssize_t written = ::write(file_.get(), data, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                if (written < 0) lostReason_ = std::strerror(errno);
                return false;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
            size_ += static_cast<std::uint64_t>(written);
        }
        return true;
    }

    void lineLost() {
        if (lost_++ == 0) {
            const std::string line = "Log file " + escapeControlCharacters(path_) + ": a line could not be written (" +
                                     lostReason_ + "); lines are lost until writing works again\n";
            std::fputs(line.c_str(), stderr);
        }
    }

    std::string nameOf(unsigned index) const { return index == 0 ? name_ : name_ + "." + std::to_string(index); }

    // Moves the files up one place, the oldest dropping out (with one file
    // kept, the current one is the oldest), and begins a new file. When the
    // current file cannot be moved (the folder was made read-only) the lines
    // go on into it rather than being lost.
    void rotate() {
        const int folder = folder_.get();
        const unsigned last = rotation_.files - 1;
        for (unsigned index = last; index > 1; --index)
            ::renameat(folder, nameOf(index - 1).c_str(), folder, nameOf(index).c_str());
        const int moved = last == 0 ? ::unlinkat(folder, name_.c_str(), 0)
                                    : ::renameat(folder, name_.c_str(), folder, nameOf(1).c_str());
        if (moved != 0) return;
        reopen();
    }

    // A new file, opened as the first one was; -1 until that succeeds.
    void reopen() {
        std::string refusal;
        file_ = openInFolder(folder_.get(), name_, refusal);
        measure();
    }

    // What the file holds already. A device (/dev/null) is written to as it
    // is, never renamed.
    void measure() {
        struct stat st{};
        const bool known = file_ && ::fstat(file_.get(), &st) == 0;
        size_ = known ? static_cast<std::uint64_t>(st.st_size) : 0;
        rotates_ = known && S_ISREG(st.st_mode);
    }

    const std::string path_;
    const Handle folder_;
    const std::string name_;
    Handle file_;
    const LogRotation rotation_;
    std::uint64_t size_ = 0;
    bool rotates_ = false;
    const std::uint64_t startupRoom_;
    std::string startup_;
    unsigned startupLines_ = 0;
    std::uint64_t lost_ = 0;  // lines lost since the last one written
    std::string lostReason_ = "the file took no more";
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> openLogFileSink(const std::string& path, const LogRotation& rotation,
                                                     std::string& refusal) {
    refusal.clear();
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        refusal = "it names no file";
        return nullptr;
    }

    Handle directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        refusal = "its folder " + folder + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    const veltro::os::FileAccess access = veltro::os::fileAccess(directory.get());
    if (access.systemError != 0) {
        refusal = "its folder " + folder + " cannot be read: " + std::strerror(static_cast<int>(access.systemError));
        return nullptr;
    }
    if (!access.ownedByUser && !access.ownedBySystem) {
        refusal = "its folder " + folder + " " + foreignOwnerText(access);
        return nullptr;
    }
    if (!access.trusted(true)) {
        refusal = "its folder " + folder + " can be written by other users and has no sticky bit";
        return nullptr;
    }

    Handle file = openInFolder(directory.get(), name, refusal);
    if (!file) return nullptr;
    return std::make_shared<RotatingFileSink>(path, std::move(directory), name, std::move(file), rotation);
}

}  // namespace Nyx::nyxlogger
