#include "Files.h"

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
    file.ownedByUser = info.st_uid == ::geteuid();
    file.owner = "uid " + std::to_string(info.st_uid);
    file.othersMayAccess = (info.st_mode & 077) != 0;
    file.othersMayWrite = (info.st_mode & 022) != 0;
    std::ostringstream mode;
    mode << "mode 0" << std::oct << (info.st_mode & 0777);
    file.permissions = mode.str();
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

bool replaceFileContent(const std::string& path, const std::string& content, std::string& error) {
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "we");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace VeltroVirtualChannel::sockbridge
