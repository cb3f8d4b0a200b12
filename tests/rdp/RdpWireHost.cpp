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
// The log's lines: "UP", "REFUSED <text>", "DOWN <why>", "OPEN FAILED", "NO CHANNEL".
// libxrdpapi is loaded and its leaked sockets closed by RdpBridge's own code.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "WireLink.h"
#include "channels/RdpBridge/RdpWire.h"
#include "channels/RdpBridge/System.h"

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
    // RdpBridge's own loader of libxrdpapi, and its clean-up of the sockets
    // that failed opens leave behind.
    namespace sys = rdpbridge::sys;
    std::string why;
    const auto api = sys::XrdpApi::load("/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0", why);
    const auto socketPath = sys::xrdpApiSocket();
    if (!api || !socketPath) {
        say("NO CHANNEL %s", api ? "not in an xrdp session" : why.c_str());
        return 3;
    }
    const auto started = rdptest::Clock::now();
    for (;;) {
        void* handle = nullptr;
        while (handle == nullptr) {
            if (rdptest::Clock::now() - started > std::chrono::duration<double>(openWait)) {
                say("OPEN FAILED for %.0f s", openWait);
                return 4;
            }
            // An open before chansrv listens fails in a way that leaks a socket nothing finds.
            if (sys::pathExists(*socketPath)) {
                std::string openWhy;
                handle = api->open(rdpbridge::CHANNEL_NAME, openWhy);
                if (handle == nullptr) sys::reapApiSockets(-1);
            }
            if (handle == nullptr) std::this_thread::sleep_for(200ms);
        }
        std::string descriptorWhy;
        const sys::NativeSocket fd = api->descriptor(handle, descriptorWhy);
        rdptest::ByteStream stream;
        stream.fd = int(fd);
        stream.read = [fd](std::uint8_t* into, std::size_t size) -> long {
            const long got = sys::readSome(fd, into, size);
            return got > 0 ? got : got == sys::NOTHING_YET ? 0 : -1;
        };
        stream.write = [fd](const std::uint8_t* from, std::size_t size) { return sys::writeSome(fd, from, size); };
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
        api->close(handle);
        if (mode == "hostile") return 0;
        std::this_thread::sleep_for(500ms);  // back off before the next open
    }
}
