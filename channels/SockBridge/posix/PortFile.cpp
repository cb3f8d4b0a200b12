/*
 * Writes the content to a uniquely named temporary beside the target, then renames it over the
 * target, so that a reader opening the path finds the old content or the new, not a half-written
 * file. A failure before the rename leaves the target as it was.
 */
#include "channels/SockBridge/PortFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace VeltroVirtualChannel::sockbridge {

veltro::os::Status replaceFileContent(const std::string& path, const std::string& content) {
    // mkstemp makes the file with O_CREAT | O_EXCL: never one that exists,
    // never through a link someone planted there.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return veltro::os::Status::systemFailure(static_cast<uint32_t>(errno));
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    int failure = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return {};
    // A failed rename arrives here with 0. Its errno is saved now, before unlink can overwrite it.
    if (failure == 0) failure = errno;
    ::unlink(temporary.c_str());
    return veltro::os::Status::systemFailure(static_cast<uint32_t>(failure));
}

}  // namespace VeltroVirtualChannel::sockbridge
