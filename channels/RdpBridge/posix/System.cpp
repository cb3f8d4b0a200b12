/*
 * Wraps the Linux calls so that failures come back as values, mostly with a reason in words. One
 * part loads xrdp's library and calls through it, and finds the sockets it left by scanning
 * /proc/self/fd for their peers' names. The other part keeps a local socket to one user:
 * checkSocketFolder comes first, listenLocal relies on that folder being the user's alone when it
 * replaces a stale socket, and acceptLocal then checks each peer's user. An XrdpApi unloads its
 * library when destroyed, so channels must be closed before that.
 */
#include "channels/RdpBridge/System.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VeltroVirtualChannel::rdpbridge::sys {

namespace {

// These are passed to the loaded calls as they stand, so they must match the library's own values.
constexpr unsigned WTS_CURRENT_SESSION = 0xffffffffu;
constexpr unsigned WTS_CHANNEL_OPTION_DYNAMIC = 0x00000001u;
constexpr int WTS_VIRTUAL_FILE_HANDLE = 1;  // WTS_VIRTUAL_CLASS WTSVirtualFileHandle

// A path that is too long is refused, since a shortened one would name another file. sun_path has
// 108 bytes on Linux, so 107 characters fit and the terminating zero takes the last.
bool fillAddress(const std::string& path, sockaddr_un& address, std::string& why) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        why = "the socket path '" + path + "' is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The peer name of `fd` when it is a connected local socket.
bool peerIsApiSocket(int fd) {
    // Zeroed first, so a peer without a name leaves an empty string, which does not match. Files,
    // pipes and unconnected sockets already fail in getpeername.
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return false;
    // The kernel may fill sun_path without a terminating zero, and strrchr needs one.
    peer.sun_path[sizeof(peer.sun_path) - 1] = '\0';
    const char* name = std::strrchr(peer.sun_path, '/');
    // Only the last part of the path counts: /run/xrdp/sockdir/xrdpapi_10 matches, whatever its
    // folder.
    return std::strncmp(name != nullptr ? name + 1 : peer.sun_path, "xrdpapi_", 8) == 0;
}

// This process's open descriptors, from /proc/self/fd.
std::vector<int> openDescriptors() {
    // The numbers are collected before anyone acts on them, so a caller can close descriptors
    // without changing the folder while it is being read.
    std::vector<int> fds;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return fds;
    // The listing contains the descriptor that reads it, which is closed again before the caller
    // gets the list.
    const int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // The name must be a number to its end, which leaves out "." and "..".
        if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(folder);
    return fds;
}

}  // namespace

// The pointers are good while the library stays loaded. Their types are written by hand and must
// agree with the library's functions.
struct XrdpApi::Calls {
    void* (*openEx)(unsigned, const char*, unsigned) = nullptr;
    int (*close)(void*) = nullptr;
    int (*query)(void*, int, void**, unsigned*) = nullptr;
    void (*freeMemory)(void*) = nullptr;
};

std::unique_ptr<XrdpApi> XrdpApi::load(const std::string& path, std::string& why) {
    if (!pathExists(path)) {
        why = "libxrdpapi not found at " + path;
        return nullptr;
    }
    // From here on each early return runs the destructor, which unloads the library if it was
    // loaded. Plain new is used because make_unique cannot reach the private constructor.
    std::unique_ptr<XrdpApi> api(new XrdpApi());
    // RTLD_NOW makes unresolved functions fail here, with a reason, and not at a later call.
    // RTLD_LOCAL keeps the library's names out of the lookups of others.
    api->library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api->library_ == nullptr) {
        const char* error = ::dlerror();
        why = "libxrdpapi at " + path + " cannot be loaded: " + (error != nullptr ? error : "unknown reason");
        return nullptr;
    }
    api->calls_ = std::make_unique<Calls>();
    Calls& calls = *api->calls_;
    calls.openEx = reinterpret_cast<decltype(calls.openEx)>(::dlsym(api->library_, "WTSVirtualChannelOpenEx"));
    calls.close = reinterpret_cast<decltype(calls.close)>(::dlsym(api->library_, "WTSVirtualChannelClose"));
    calls.query = reinterpret_cast<decltype(calls.query)>(::dlsym(api->library_, "WTSVirtualChannelQuery"));
    calls.freeMemory = reinterpret_cast<decltype(calls.freeMemory)>(::dlsym(api->library_, "WTSFreeMemory"));
    // One missing call rejects the whole library, so the methods below use the pointers without
    // checking them.
    if (!calls.openEx || !calls.close || !calls.query || !calls.freeMemory) {
        why = "libxrdpapi at " + path + " lacks a WTS call";
        return nullptr;
    }
    return api;
}

XrdpApi::~XrdpApi() {
    if (library_ != nullptr) ::dlclose(library_);
}

void* XrdpApi::open(const char* name, std::string& why) {
    why.clear();
    return calls_->openEx(WTS_CURRENT_SESSION, name, WTS_CHANNEL_OPTION_DYNAMIC);
}

// The library returns the descriptor in a buffer that it allocated, so the number is copied out
// and the buffer goes back through the library's own free call. A failed query or a buffer too
// short for an int leaves fd at -1.
NativeSocket XrdpApi::descriptor(void* handle, std::string& why) {
    void* buffer = nullptr;
    unsigned returned = 0;
    int fd = -1;
    if (calls_->query(handle, WTS_VIRTUAL_FILE_HANDLE, &buffer, &returned) && buffer != nullptr) {
        if (returned >= sizeof fd) std::memcpy(&fd, buffer, sizeof fd);
        calls_->freeMemory(buffer);
    }
    if (fd < 0) why = "libxrdpapi gave no descriptor for the channel";
    return fd;
}

void XrdpApi::close(void* handle) { calls_->close(handle); }

// With DISPLAY ":10.0" and no XRDP_SOCKET_PATH the result is /run/xrdp/sockdir/xrdpapi_10: the
// digits after the first colon count, and the screen number is dropped.
std::optional<std::string> xrdpApiSocket() {
    const char* session = std::getenv("XRDP_SESSION");
    const char* display = std::getenv("DISPLAY");
    if (session == nullptr || *session == '\0' || display == nullptr) return std::nullopt;
    const char* colon = std::strchr(display, ':');
    if (colon == nullptr || colon[1] < '0' || colon[1] > '9') return std::nullopt;
    std::string number;
    for (const char* c = colon + 1; *c >= '0' && *c <= '9' && number.size() < 6; ++c) number += *c;
    const char* folder = std::getenv("XRDP_SOCKET_PATH");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/run/xrdp/sockdir") + "/xrdpapi_" + number;
}

// stat follows links, so a dangling link counts as missing, as does a path that this user may not
// reach.
bool pathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The match is by peer name alone, so a channel still in use survives only as `keep`. With -1
// nothing is spared.
int reapApiSockets(NativeSocket keep) {
    int reaped = 0;
    for (const int fd : openDescriptors()) {
        if (fd != keep && peerIsApiSocket(fd)) {
            ::close(fd);
            ++reaped;
        }
    }
    return reaped;
}

int countApiSockets() {
    int count = 0;
    for (const int fd : openDescriptors()) count += peerIsApiSocket(fd) ? 1 : 0;
    return count;
}

std::string defaultSocketFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is passed over, since it would depend on the working directory. The user id
    // in the fallback keeps users who share /tmp apart.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/veltro-rdp";
    return "/tmp/veltro-rdp-" + std::to_string(::getuid());
}

// Making the folder first and accepting EEXIST sends new and existing folders through the same
// checks.
std::string checkSocketFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot make the socket folder '" + folder + "': " + std::strerror(errno);
    }
    struct stat info {};
    // lstat looks at a link itself, so a link fails the folder test even when it points to a good
    // folder.
    if (::lstat(folder.c_str(), &info) != 0) return "cannot look at '" + folder + "': " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "the socket folder '" + folder + "' is not a folder";
    if (info.st_uid != ::getuid()) {
        return "the socket folder '" + folder + "' belongs to user " + std::to_string(info.st_uid) +
               "; it must be the agent's user's own";
    }
    // Any bit for group or others is enough: 0700 passes, while 0750 leaves 050 and is refused.
    if ((info.st_mode & 077) != 0) return "the socket folder '" + folder + "' is open to group or others (chmod 700)";
    return {};
}

Socket listenLocal(const std::string& path, std::string& why) {
    sockaddr_un address{};
    if (!fillAddress(path, address, why)) return {};
    // Non-blocking, so that acceptLocal returns when no connection waits.
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        why = std::string("no socket: ") + std::strerror(errno);
        return {};
    }
    // A socket left by an earlier run of this user is replaced (the folder is
    // the user's alone, so nobody else can have put it there); one that a
    // running agent of the same client type listens on is not taken from it.
    struct stat info {};
    // Only a socket is unlinked; any other file at the path stays and makes bind fail with its
    // reason.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(static_cast<int>(probe.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            why = "another agent listens on '" + path + "'";
            return {};
        }
        ::unlink(path.c_str());
    }
    if (::bind(static_cast<int>(socket.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(static_cast<int>(socket.get()), 4) != 0) {
        why = "cannot listen on '" + path + "': " + std::strerror(errno);
        return {};
    }
    return socket;
}

Socket acceptLocal(const Socket& listener, bool& sameUser, std::string& why) {
    sameUser = false;
    // On Linux an accepted socket does not inherit the listener's flags, so they are given again.
    Socket accepted(::accept4(static_cast<int>(listener.get()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) {
        // `why` stays untouched when nothing waits, which lets a caller tell that from a failure.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) why = std::string("accept: ") + std::strerror(errno);
        return {};
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A failed query counts as another user, so a connection passes only when the kernel names
    // this user's id.
    sameUser = ::getsockopt(static_cast<int>(accepted.get()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
               credentials.uid == ::getuid();
    return accepted;
}

void removeLocal(const std::string& path) { ::unlink(path.c_str()); }

Socket connectLocal(const std::string& path, std::string& why) {
    sockaddr_un address{};
    if (!fillAddress(path, address, why)) return {};
    // This socket blocks in connect, yet readSome and writeSome still work on it without waiting,
    // because they ask for that on each call.
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(static_cast<int>(socket.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        why = "cannot connect to '" + path + "': " + std::strerror(errno);
        return {};
    }
    return socket;
}

// MSG_DONTWAIT holds for the one call, whatever mode the descriptor is in, which matters for the
// one that belongs to xrdp's library. MSG_NOSIGNAL turns a closed peer into an error, returned as
// -1.
long writeSome(NativeSocket fd, const std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(fd), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Unlike in writeSome, 0 means the end here and NOTHING_YET means wait. `size` must not be 0, or
// the empty read would look like a closed peer.
long readSome(NativeSocket fd, std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(fd), data, size, MSG_DONTWAIT);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? NOTHING_YET : -1;
    }
}

}  // namespace VeltroVirtualChannel::rdpbridge::sys
