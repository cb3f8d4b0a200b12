// The chaos run's TCP relay between the two SockBridge ends: the peer agent
// connects to it, and it connects on to the host agent's listening port. On
// SIGUSR1 it cuts the connection: both sockets are reset (RST), as a broken
// network path would leave them, and the peer's SockBridge reconnects by
// itself. SIGTERM ends it.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

// Listens on 127.0.0.1 (any free port, written to `portFile` once
// listening) and relays one connection at a time to 127.0.0.1:`targetPort`;
// a new connection replaces the one before. On its end it writes `report`
// (connections, cuts, bytes_to_host, bytes_to_peer). Exit code 0, or 1 when
// it could not listen.
int relay(const std::string& portFile, uint16_t targetPort, const std::string& report);

}  // namespace soak
