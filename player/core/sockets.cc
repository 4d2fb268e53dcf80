/*
 * Creates bound, non-blocking IPv4 sockets and reads addresses and ports back from existing ones.
 * Both constructors share one path that creates, configures and binds; TCP then also listens.
 * Failures while creating a socket are thrown, whereas the query functions turn them into 0 or an
 * empty string.
 */
#include "core/sockets.h"

#include "core/gio_error.h"

namespace qen::sockets {

namespace {

GObjectPtr<GSocketAddress> inet4(const std::string& address, int port) {
  GObjectPtr<GInetAddress> inet(g_inet_address_new_from_string(address.c_str()));
  // The family check matters because GIO also parses IPv6 text: "::1" gives a valid address object
  // but is refused here.
  if (!inet || g_inet_address_get_family(inet.get()) != G_SOCKET_FAMILY_IPV4) {
    // Built by hand so that a bad address leaves by the same exception route as a failed GIO call.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "not an IPv4 address: %s", address.c_str());
    throwIfError(error);
  }
  return GObjectPtr<GSocketAddress>(g_inet_socket_address_new(inet.get(), static_cast<guint16>(port)));
}

GObjectPtr<GSocket> boundSocket(const std::string& address, int port, GSocketType type, GSocketProtocol protocol) {
  GError* error = nullptr;
  GObjectPtr<GSocket> socket(g_socket_new(G_SOCKET_FAMILY_IPV4, type, protocol, &error));
  throwIfError(error);
  g_socket_set_blocking(socket.get(), FALSE);
  auto where = inet4(address, port);
  // TRUE allows address reuse, so a restarted server can bind its port while old connections
  // linger.
  g_socket_bind(socket.get(), where.get(), TRUE, &error);
  throwIfError(error);
  return socket;
}

}  // namespace

GObjectPtr<GSocket> listenTcp4(const std::string& address, int port, int backlog) {
  auto socket = boundSocket(address, port, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP);
  // GIO applies the backlog only when it is set before g_socket_listen.
  g_socket_set_listen_backlog(socket.get(), backlog);
  GError* error = nullptr;
  g_socket_listen(socket.get(), &error);
  throwIfError(error);
  return socket;
}

GObjectPtr<GSocket> bindUdp4(const std::string& address, int port) {
  return boundSocket(address, port, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP);
}

std::string addressText(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
  return takeString(g_inet_address_to_string(inet));
}

int addressPort(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return 0;
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
}

int localPort(GSocket* socket) {
  // The error is not asked for: a failure gives a null address, which addressPort maps to 0.
  GObjectPtr<GSocketAddress> address(g_socket_get_local_address(socket, nullptr));
  return addressPort(address.get());
}

std::string localAddressText(GSocket* socket) {
  GObjectPtr<GSocketAddress> address(g_socket_get_local_address(socket, nullptr));
  return addressText(address.get());
}

std::string peerAddressText(GSocket* socket) {
  GObjectPtr<GSocketAddress> address(g_socket_get_remote_address(socket, nullptr));
  return addressText(address.get());
}

}  // namespace qen::sockets
