#pragma once

// Small helpers around GSocket for the player's servers. Every socket made
// here is non-blocking: its calls return G_IO_ERROR_WOULD_BLOCK instead of
// waiting, and callers wait with socketReady (core/socket_wait.h).

#include <gio/gio.h>

#include <string>

#include "core/glib_ptr.h"

namespace qen::sockets {

// A TCP socket listening on `address` (IPv4 text, "0.0.0.0" for every
// address) and `port` (0: a free port chosen by the system), address reuse
// allowed. Throws GioError.
GObjectPtr<GSocket> listenTcp4(const std::string& address, int port, int backlog);
// A UDP socket bound to `address`:`port`, address reuse allowed. Throws GioError.
GObjectPtr<GSocket> bindUdp4(const std::string& address, int port);

// The port a socket is bound to (0 when unknown).
int localPort(GSocket* socket);
// "a.b.c.d" of the socket's own / its peer's address ("" when unknown).
std::string localAddressText(GSocket* socket);
std::string peerAddressText(GSocket* socket);
std::string addressText(GSocketAddress* address);
int addressPort(GSocketAddress* address);

}  // namespace qen::sockets
