#include "channels/common/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace VeltroVirtualChannel::channels {

CheckedFile readCheckedFile(const std::string& path, std::size_t maxSize) {
    CheckedFile file;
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
    file.access = veltro::os::fileAccess(fd);
    file.size = static_cast<std::uint64_t>(info.st_size);
    if (file.regular && file.size <= maxSize) {
        file.bytes.resize(static_cast<std::size_t>(file.size));
        std::size_t have = 0;
        while (have < file.bytes.size()) {
            const ssize_t n = ::read(fd, file.bytes.data() + have, file.bytes.size() - have);
            if (n < 0 && errno == EINTR) continue;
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
    if (folder.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
    return folder + "/" + std::string(path);
}

std::size_t lastPathSeparator(std::string_view path) { return path.rfind('/'); }

}  // namespace VeltroVirtualChannel::channels
