// The host end of the RDP tests without an agent: runs inside an xrdp
// session (a test user's ~/startwm.sh execs it), opens the dynamic channel
// "VELTRORV" through libxrdpapi and speaks the wire with WireLink.
//
//   rdp_wire_host --log FILE [--name CLIENT] [--mode echo|serve|hostile] [--open-wait S]
//
// echo: answers HELLO, then sends back every message it receives, until the
// link ends; then opens the channel again (a client that reconnects).
// serve: as echo, but a message is a request by its first byte (the bare
// channel's benchmark): 'E' is sent back, 'S' is counted and dropped, 'C' is
// answered with the bytes counted since the last 'C' (decimal text), and
// 'G' with a u32 count and a u32 size is answered with that many messages.
// hostile: after HELLO, sends a message, a message that breaks the wire's
// rules (a piece short of its total) and another message, then logs how the
// link ended ("REFUSED ..." from the plug-in).
// The log's lines: "UP", "REFUSED <text>", "DOWN <why>", "OPEN FAILED".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "WireLink.h"
#include "channels/RdpBridge/RdpWire.h"

namespace {

using namespace VeltroVirtualChannel;
using namespace std::chrono_literals;

std::FILE* gLog = stderr;

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(gLog, format, args);
    va_end(args);
    std::fputc('\n', gLog);
    std::fflush(gLog);
}

// libxrdpapi's documented calls (Debian ships the library, not its header).
struct XrdpApi {
    void* (*openEx)(unsigned, const char*, unsigned) = nullptr;
    int (*write)(void*, const char*, unsigned, unsigned*) = nullptr;
    int (*read)(void*, unsigned, char*, unsigned, unsigned*) = nullptr;
    int (*close)(void*) = nullptr;
    int (*query)(void*, int, void**, unsigned*) = nullptr;
    void (*freeMemory)(void*) = nullptr;

    bool load() {
        void* library = dlopen("/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0", RTLD_NOW);
        if (library == nullptr) return false;
        auto symbol = [library](const char* name) { return dlsym(library, name); };
        openEx = reinterpret_cast<decltype(openEx)>(symbol("WTSVirtualChannelOpenEx"));
        write = reinterpret_cast<decltype(write)>(symbol("WTSVirtualChannelWrite"));
        read = reinterpret_cast<decltype(read)>(symbol("WTSVirtualChannelRead"));
        close = reinterpret_cast<decltype(close)>(symbol("WTSVirtualChannelClose"));
        query = reinterpret_cast<decltype(query)>(symbol("WTSVirtualChannelQuery"));
        freeMemory = reinterpret_cast<decltype(freeMemory)>(symbol("WTSFreeMemory"));
        return openEx && write && read && close && query && freeMemory;
    }
};

constexpr unsigned CURRENT_SESSION = 0xffffffffu;
constexpr unsigned OPTION_DYNAMIC = 1;
constexpr int VIRTUAL_FILE_HANDLE = 1;

// libxrdpapi 0.9.21 leaves its socket open when an open fails: closes every
// socket of this process connected to chansrv's API socket.
void closeLeakedSockets() {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) continue;
        const char* name = std::strrchr(peer.sun_path, '/');
        if (name != nullptr && std::strncmp(name, "/xrdpapi_", 9) == 0) ::close(fd);
    }
}

std::string apiSocket() {
    const char* folder = std::getenv("XRDP_SOCKET_PATH");
    const char* display = std::getenv("DISPLAY");
    std::string path = std::string(folder ? folder : "/run/xrdp/sockdir") + "/xrdpapi_";
    if (display != nullptr && std::strchr(display, ':') != nullptr) path += std::to_string(std::atoi(std::strchr(display, ':') + 1));
    return path;
}

std::uint32_t u32At(const rdptest::Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) value |= std::uint32_t(bytes[at + i]) << (8 * i);
    return value;
}

void serve(rdptest::WireLink& link) {
    std::uint64_t counted = 0;
    while (auto message = link.receive(3600s)) {
        const char request = message->empty() ? 'E' : char((*message)[0]);
        bool ok = true;
        if (request == 'S') {
            counted += message->size();
        } else if (request == 'C') {
            const std::string text = std::to_string(counted);
            counted = 0;
            ok = link.send(rdptest::Bytes(text.begin(), text.end()), 30s);
        } else if (request == 'G') {
            const std::uint32_t count = u32At(*message, 1), size = std::min<std::uint32_t>(u32At(*message, 5), 64u << 20);
            const rdptest::Bytes out(size, 'g');
            for (std::uint32_t i = 0; i < count && ok; ++i) ok = link.send(out, 60s);
        } else {
            ok = link.send(*message, 30s);
        }
        if (!ok) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Parlox", mode = "echo", logPath;
    double openWait = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--log") logPath = argv[i + 1];
        else if (option == "--name") name = argv[i + 1];
        else if (option == "--mode") mode = argv[i + 1];
        else if (option == "--open-wait") openWait = std::atof(argv[i + 1]);
        else return 2;
    }
    if (!logPath.empty())
        if (std::FILE* file = std::fopen(logPath.c_str(), "a")) gLog = file;
    XrdpApi api;
    if (!api.load()) {
        say("NO LIBXRDPAPI");
        return 3;
    }
    const auto started = rdptest::Clock::now();
    const std::string socketPath = apiSocket();
    for (;;) {
        void* handle = nullptr;
        while (handle == nullptr) {
            if (rdptest::Clock::now() - started > std::chrono::duration<double>(openWait)) {
                say("OPEN FAILED for %.0f s", openWait);
                return 4;
            }
            // An open before chansrv listens fails in a way that leaks a socket nothing finds.
            if (access(socketPath.c_str(), F_OK) == 0) {
                handle = api.openEx(CURRENT_SESSION, rdpbridge::CHANNEL_NAME, OPTION_DYNAMIC);
                if (handle == nullptr) closeLeakedSockets();
            }
            if (handle == nullptr) std::this_thread::sleep_for(200ms);
        }
        int fd = -1;
        void* buffer = nullptr;
        unsigned returned = 0;
        if (api.query(handle, VIRTUAL_FILE_HANDLE, &buffer, &returned) && buffer != nullptr && returned >= 4) {
            std::memcpy(&fd, buffer, sizeof fd);
            api.freeMemory(buffer);
        }
        rdptest::ByteStream stream;
        stream.fd = fd;
        stream.read = [&](std::uint8_t* into, std::size_t size) -> long {
            unsigned got = 0;
            if (!api.read(handle, 0, reinterpret_cast<char*>(into), unsigned(size), &got)) return -1;
            return long(got);
        };
        stream.write = [&](const std::uint8_t* from, std::size_t size) -> long {
            unsigned wrote = 0;
            if (!api.write(handle, reinterpret_cast<const char*>(from), unsigned(std::min<std::size_t>(size, 1u << 20)), &wrote))
                return -1;
            return long(wrote);
        };
        rdptest::WireLink link(stream, name);
        if (link.handshake(true, 10s)) {
            say("UP %s", link.farHello()->agentVersion.c_str());
            if (mode == "hostile") {
                const rdptest::Bytes first = {'b', 'e', 'f', 'o', 'r', 'e'}, second = {'a', 'f', 't', 'e', 'r'};
                link.send(first, 5s);
                // A whole DATA frame whose piece falls short of the total it announces.
                link.sendRaw({11, 0, 0, 0, 2, 3, 100, 0, 0, 0, 's', 'h', 'o', 'r', 't'}, 5s);
                link.send(second, 5s);
                link.awaitEnd(5s);
            } else if (mode == "serve") {
                serve(link);
            } else {
                while (auto message = link.receive(3600s)) {
                    if (!link.send(*message, 30s)) break;
                }
            }
        }
        if (link.refusal()) say("REFUSED %s", link.refusal()->c_str());
        say("DOWN %s", link.problem().c_str());
        api.close(handle);
        if (mode == "hostile") return 0;
        std::this_thread::sleep_for(500ms);  // back off before the next open
    }
}
