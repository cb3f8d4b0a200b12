// A stand-in for xrdp's libxrdpapi for the tests, with the documented WTS
// calls: WTSVirtualChannelOpenEx connects to $XRDP_SOCKET_PATH/xrdpapi_<display>
// (as the real one connects to chansrv), sends the channel's name and a
// newline, and waits up to 500 ms for one byte: 1 accepts the open, anything
// else refuses it. Like libxrdpapi 0.9.21 it leaves its socket open when an
// open fails, so that the channel library's clean-up is tested. The test's
// relay (tests/channels/RdpTestRelay.h) answers and carries the bytes on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Channel {
    int fd = -1;
};

std::string apiSocketPath() {
    const char* folder = std::getenv("XRDP_SOCKET_PATH");
    const char* display = std::getenv("DISPLAY");
    const char* colon = display != nullptr ? std::strchr(display, ':') : nullptr;
    return std::string(folder != nullptr ? folder : "/run/xrdp/sockdir") + "/xrdpapi_" +
           std::to_string(colon != nullptr ? std::atoi(colon + 1) : 0);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* WTSVirtualChannelOpenEx(unsigned, const char* name, unsigned flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = apiSocketPath();
    if (path.size() >= sizeof(address.sun_path)) return nullptr;  // the socket leaks, as the real one's does
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    const std::string request = std::string(name) + (flags & 1 ? " dynamic" : " static") + "\n";
    if (!writeAll(fd, request.data(), request.size())) return nullptr;
    pollfd entry{fd, POLLIN, 0};
    char answer = 0;
    if (::poll(&entry, 1, 500) != 1 || ::recv(fd, &answer, 1, 0) != 1 || answer != 1) return nullptr;
    return new Channel{fd};
}

__attribute__((visibility("default"))) int WTSVirtualChannelQuery(void* handle, int what, void** buffer,
                                                                  unsigned* returned) {
    if (handle == nullptr || what != 1) return 0;
    int* fd = static_cast<int*>(std::malloc(sizeof(int)));
    if (fd == nullptr) return 0;
    *fd = static_cast<Channel*>(handle)->fd;
    *buffer = fd;
    *returned = sizeof(int);
    return 1;
}

__attribute__((visibility("default"))) void WTSFreeMemory(void* memory) { std::free(memory); }

__attribute__((visibility("default"))) int WTSVirtualChannelWrite(void* handle, const char* data, unsigned size,
                                                                  unsigned* written) {
    const ssize_t n = ::send(static_cast<Channel*>(handle)->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    *written = n > 0 ? static_cast<unsigned>(n) : 0;
    return n >= 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int WTSVirtualChannelRead(void* handle, unsigned, char* data, unsigned size,
                                                                 unsigned* read) {
    const ssize_t n = ::recv(static_cast<Channel*>(handle)->fd, data, size, MSG_DONTWAIT);
    *read = n > 0 ? static_cast<unsigned>(n) : 0;
    return n > 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int WTSVirtualChannelClose(void* handle) {
    if (handle == nullptr) return 0;
    auto* channel = static_cast<Channel*>(handle);
    ::close(channel->fd);
    delete channel;
    return 1;
}

}  // extern "C"
