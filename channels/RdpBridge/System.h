// What RdpBridge needs of the system beyond the shared sockets of
// channels/common/Net.h, on each system: xrdp's libxrdpapi loaded at run
// time, the descriptors that its failed opens leave behind, and the
// owner-only local socket of the endpoint's side (posix/System.cpp); on
// Windows wtsapi32's calls of the same names (win32/System.cpp: the host
// mode's open, not yet the carrying of an open channel, nor the endpoint
// mode). Failures are values with the reason in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channels/common/Net.h"

namespace VeltroVirtualChannel::rdpbridge::sys {

using channels::net::NativeSocket;
using channels::net::Socket;

// The documented WTS calls of libxrdpapi (Debian ships the library, not its
// header), loaded by absolute path so that the agent never needs xrdp to
// start. One per channel object; the library stays loaded while it lives.
class XrdpApi {
public:
    // Null, with `why` set ("libxrdpapi not found at <path>", or the loader's
    // reason), when the library cannot be loaded or lacks a call.
    static std::unique_ptr<XrdpApi> load(const std::string& path, std::string& why);
    ~XrdpApi();
    XrdpApi(const XrdpApi&) = delete;
    XrdpApi& operator=(const XrdpApi&) = delete;

    // WTSVirtualChannelOpenEx(current session, `name`, dynamic): a handle, or
    // null when the far side did not accept (it waits up to about 500 ms).
    // Then `why` is the system's reason where it gives one beyond "not
    // accepted" (empty for xrdp, whose failed opens all look alike).
    void* open(const char* name, std::string& why);
    // The channel's descriptor (WTSVirtualChannelQuery, WTSVirtualFileHandle);
    // -1, with `why`, when there is none to poll. It stays the library's:
    // closed by close().
    NativeSocket descriptor(void* handle, std::string& why);
    void close(void* handle);

private:
    XrdpApi() = default;
    struct Calls;
    void* library_ = nullptr;
    std::unique_ptr<Calls> calls_;
};

// Where libxrdpapi connects in this session: chansrv's socket
// $XRDP_SOCKET_PATH/xrdpapi_<display> (default /run/xrdp/sockdir), which
// must be there before an open; an empty path on Windows, where there is
// nothing to wait for. Empty (no value) when the session's variables
// (XRDP_SESSION, DISPLAY with its number) are missing: not in an xrdp
// session.
std::optional<std::string> xrdpApiSocket();
bool pathExists(const std::string& path);

// Closes every descriptor of this process whose peer is a socket named
// xrdpapi_* (libxrdpapi leaves one behind on every failed open), but
// `keep`; returns how many.
int reapApiSockets(NativeSocket keep);
// The descriptors of this process whose peer is an xrdpapi_* socket.
int countApiSockets();

// The endpoint's local socket folder when the configuration names none:
// $XDG_RUNTIME_DIR/veltro-rdp, else /tmp/veltro-rdp-<uid>.
std::string defaultSocketFolder();
// Makes `folder` (mode 700) when missing and checks it: a folder, not a
// link, this user's own, closed to group and others. Empty when it may be
// used, else why not.
std::string checkSocketFolder(const std::string& folder);
// Listens on `path` (a stale socket of this user there is replaced). Empty
// with `why` set on failure.
Socket listenLocal(const std::string& path, std::string& why);
// Takes one waiting connection. `sameUser` says whether its process runs
// as this user (SO_PEERCRED); one of another user is to be closed at once.
// Empty when none waits (or it failed; `why` says so then).
Socket acceptLocal(const Socket& listener, bool& sameUser, std::string& why);
// Removes the local socket at `path` that listenLocal made.
void removeLocal(const std::string& path);
// Connects to the local socket at `path` (the tests' plug-in).
Socket connectLocal(const std::string& path, std::string& why);

// Non-blocking writes and reads on any descriptor, without SIGPIPE. Write:
// the count, 0 when the socket takes nothing now, -1 when it is gone. Read:
// the count, 0 when the far end closed, NOTHING_YET, or -1 when it failed.
inline constexpr long NOTHING_YET = -2;
long writeSome(NativeSocket fd, const std::uint8_t* data, std::size_t size);
long readSome(NativeSocket fd, std::uint8_t* data, std::size_t size);

}  // namespace VeltroVirtualChannel::rdpbridge::sys
