/*
 * Finds the peer agent's socket for a client name and connects to it, checking the owner at each
 * stage. connectTo() goes from the folder to the socket file to the connected process, and the
 * first check that fails gives a PeerSocket without a descriptor and with the reason in why(). The
 * descriptor has one owner at a time: moves hand it over and leave -1 behind, and close() may be
 * called repeatedly.
 */
#include "PeerSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace VeltroVirtualChannel::rdpplugin {

std::string peerFolder(std::string_view option) {
    if (!option.empty()) return std::string(option);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored like a missing one. For user 1000 without a usable variable the
    // result is /tmp/veltro-rdp-1000.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/veltro-rdp";
    return "/tmp/veltro-rdp-" + std::to_string(geteuid());
}

PeerSocket::PeerSocket(PeerSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), why_(std::move(other.why_)) {}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        why_ = std::move(other.why_);
    }
    return *this;
}

PeerSocket::~PeerSocket() { close(); }

void PeerSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

PeerSocket PeerSocket::connectTo(const std::string& folder, std::string_view clientName) {
    PeerSocket result;
    const std::string name(clientName);
    // Moves `result` out as it stands, so a descriptor already stored there must be closed first,
    // or the refusal would report itself as connected.
    auto refuse = [&](std::string why) {
        result.why_ = std::move(why);
        return std::move(result);
    };
    const uid_t self = geteuid();
    struct stat info {};
    if (folder.empty() || folder[0] != '/') return refuse("no peer agent serves " + name + ": the folder is not absolute");
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
    if (lstat(folder.c_str(), &info) != 0) return refuse("no peer agent serves " + name + " (no folder " + folder + ")");
    // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != self || (info.st_mode & 077) != 0)
        return refuse("the folder " + folder + " is refused: not a folder of this user's alone");
    const std::string path = folder + "/" + name + ".sock";
    sockaddr_un address{};
    // The terminating NUL needs a place too: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused.
    if (path.size() >= sizeof address.sun_path) return refuse("the socket path " + path + " is too long");
    if (lstat(path.c_str(), &info) != 0) return refuse("no peer agent serves " + name);
    if (!S_ISSOCK(info.st_mode) || info.st_uid != self)
        return refuse("the socket of " + name + " is refused: not a socket of this user's");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return refuse(std::string("no socket: ") + std::strerror(errno));
    result.fd_ = fd;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A local connect completes at once or fails at once (EAGAIN: the
    // listener's backlog is full, which is taken as no peer agent).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because closing the descriptor can overwrite errno.
        const int error = errno;
        result.close();
        return refuse("no peer agent serves " + name + " (" + std::strerror(error) + ")");
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != self) {
        result.close();
        return refuse("the peer agent of " + name + " is refused: it runs as another user");
    }
    return result;
}

}  // namespace VeltroVirtualChannel::rdpplugin
