#include "Secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "Wire.h"

namespace VeltroVirtualChannel::sockbridge {

Secret::~Secret() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SecretLoad loadSecretFile(const std::string& path) {
    SecretLoad result;
    const std::string name = "the secret file '" + path + "'";
    if (path.empty()) {
        result.error = "no secret file is configured";
        return result;
    }
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        result.error = "cannot open " + name + ": " + std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        result.error = "cannot inspect " + name + ": " + std::strerror(errno);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.error = name + " is not a regular file";
        return result;
    }
    if (info.st_uid != ::geteuid()) {
        result.error = name + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
        return result;
    }
    if ((info.st_mode & 077) != 0) {
        std::ostringstream text;
        text << name << " is accessible by group or others (mode 0" << std::oct << (info.st_mode & 0777)
             << "); it must be readable by its owner only (chmod 600)";
        result.error = text.str();
        return result;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size < SECRET_MIN_SIZE) {
        result.error = name + " holds " + std::to_string(size) + " bytes; at least " +
                       std::to_string(SECRET_MIN_SIZE) + " are needed";
        return result;
    }
    if (size > SECRET_MAX_SIZE) {
        result.error = name + " holds " + std::to_string(size) + " bytes; at most " +
                       std::to_string(SECRET_MAX_SIZE) + " are allowed";
        return result;
    }
    std::vector<std::uint8_t> bytes(size);
    std::size_t have = 0;
    while (have < size) {
        const ssize_t n = ::read(file.fd, bytes.data() + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have != size) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        result.error = "cannot read " + name + " whole";
        return result;
    }
    result.secret = std::make_shared<const Secret>(std::move(bytes));
    return result;
}

}  // namespace VeltroVirtualChannel::sockbridge
