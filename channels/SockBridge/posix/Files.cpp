/*
 * Reads files along with the facts needed to judge them, joins paths, and replaces a file's
 * content through a temporary file and a rename. Failures come back as values: an outcome with
 * text for reads, a Status for writes.
 */
#include "channels/SockBridge/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace VeltroVirtualChannel::sockbridge {

CheckedFile readCheckedFile(const std::string& path, std::size_t maxSize) {
    CheckedFile file;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        file.outcome = errno == ENOENT ? CheckedFile::Outcome::Missing : CheckedFile::Outcome::Failed;
        file.error = std::strerror(errno);
        return file;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        file.error = std::strerror(errno);
        ::close(fd);
        return file;
    }
    file.outcome = CheckedFile::Outcome::Read;
    file.regular = S_ISREG(info.st_mode);
    // Asked of the descriptor, not the path, so the answer is about the very file being read even
    // if the path is replaced meanwhile.
    file.access = veltro::os::fileAccess(fd);
    file.size = static_cast<std::uint64_t>(info.st_size);
    if (file.regular && file.size <= maxSize) {
        file.bytes.resize(static_cast<std::size_t>(file.size));
        std::size_t have = 0;
        while (have < file.bytes.size()) {
            const ssize_t n = ::read(fd, file.bytes.data() + have, file.bytes.size() - have);
            if (n < 0 && errno == EINTR) continue;
            // End of file before the expected size: with 40 bytes expected and 25 read, the buffer
            // keeps 15 zeros and incomplete is set.
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        file.incomplete = have != file.bytes.size();
    }
    ::close(fd);
    return file;
}

const char* ownerOnlyHint() { return "chmod 600"; }

std::string resolvePath(const std::string& folder, std::string_view path) {
    // With folder "/a", "key" gives "/a/key" while "/b/key" stays as it is.
    if (folder.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
    return folder + "/" + std::string(path);
}

// Gives npos when there is no slash.
std::size_t lastPathSeparator(std::string_view path) { return path.rfind('/'); }

veltro::os::Status replaceFileContent(const std::string& path, const std::string& content) {
    // mkstemp makes the file with O_CREAT | O_EXCL: never one that exists,
    // never through a link someone planted there.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return veltro::os::Status::systemFailure(static_cast<uint32_t>(errno));
    // mkostemp creates the file with mode 0600; this lets others read it, whatever the umask.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Saved now, because close() may overwrite errno.
    int failure = ok ? 0 : errno;
    // close() can be the first to report a failed write.
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    // The temporary file lies in the target's folder, so the rename stays on one file system and
    // swaps the content in a single step.
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return {};
    // Still 0 when the rename failed; errno is read before unlink can change it.
    if (failure == 0) failure = errno;
    ::unlink(temporary.c_str());
    return veltro::os::Status::systemFailure(static_cast<uint32_t>(failure));
}

}  // namespace VeltroVirtualChannel::sockbridge
