// Where the plug-in reaches the peer agent that serves a client name, and the
// connection to it.
//
// The peer agent listens on <folder>/<client name>.sock. The folder is the
// plug-in's `dir:` option when given, else $XDG_RUNTIME_DIR/veltro-rdp (when
// that variable is an absolute path), else /tmp/veltro-rdp-<uid>. A folder
// that is a link, is not this user's, or is open to group or others is
// refused; so is a socket that is not this user's, and a listener whose
// process runs as another user (SO_PEERCRED). The client name was checked
// before (1 to 32 of A-Z a-z 0-9 _ . -), so it never leaves the folder.
#pragma once

#include <string>
#include <string_view>

namespace VeltroVirtualChannel::rdpplugin {

// The folder of the peer agents' sockets; `option` is the `dir:` option (may be empty).
std::string peerFolder(std::string_view option);

// A connected, non-blocking socket, or why there is none (a line for the
// log and for REFUSED). Owns its descriptor.
class PeerSocket {
public:
    static PeerSocket connectTo(const std::string& folder, std::string_view clientName);
    PeerSocket() = default;
    PeerSocket(PeerSocket&& other) noexcept;
    PeerSocket& operator=(PeerSocket&& other) noexcept;
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;
    ~PeerSocket();

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& why() const { return why_; }
    void close();

private:
    int fd_ = -1;
    std::string why_;
};

}  // namespace VeltroVirtualChannel::rdpplugin
