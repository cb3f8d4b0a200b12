// The log file on POSIX: opened relative to its folder once that folder has
// been checked, without following a link, owner-only when created, and
// written with one write() per line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <spdlog/sinks/base_sink.h>

#include "LogFile.h"

namespace Nyx::nyxlogger {

namespace {

// Appends every formatted line to the file at once: readers of the log see
// what happened up to the last call, and a process that dies loses nothing
// written. A failed write (a full disk) costs the line, never the process.
class AppendingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendingFileSink(int fd) : fd_(fd) {}
    ~AppendingFileSink() override { ::close(fd_); }
    AppendingFileSink(const AppendingFileSink&) = delete;
    AppendingFileSink& operator=(const AppendingFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    void flush_() override {}

private:
    const int fd_;
};

bool foreignOwner(const struct stat& st) { return st.st_uid != geteuid() && st.st_uid != 0; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> openLogFileSink(const std::string& path, std::string& refusal) {
    refusal.clear();
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return nullptr;

    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) return nullptr;
    struct stat st{};
    if (::fstat(directory.get(), &st) != 0) return nullptr;
    if (foreignOwner(st)) {
        refusal = "its folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
                  ", neither this user nor root";
        return nullptr;
    }
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
        refusal = "its folder " + folder + " can be written by other users and has no sticky bit";
        return nullptr;
    }

    Descriptor file(::openat(directory.get(), name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        if (errno == ELOOP) refusal = "it is a symbolic link";
        return nullptr;
    }
    if (::fstat(file.get(), &st) != 0) return nullptr;
    if (foreignOwner(st)) {
        refusal = "it belongs to user " + std::to_string(st.st_uid) + ", neither this user nor root";
        return nullptr;
    }
    return std::make_shared<AppendingFileSink>(file.release());
}

}  // namespace Nyx::nyxlogger
