/*
 * Prepares and opens the socket that carries one transfer's bytes. listenPassive stores a listener
 * and setActive stores an address and port; each clears the other first, so at most one
 * preparation exists. open then consumes it, moving it out of the members before it waits, and
 * ends with a connected non-blocking socket or an empty pointer. Failures while accepting or
 * connecting come back as that empty pointer, without their cause.
 */
#include "services/lan/ftp/ftp_data_channel.h"

#include <atomic>
#include <chrono>

#include "core/gio_error.h"
#include "core/socket_wait.h"
#include "core/sockets.h"

namespace qen {

namespace {

// Successive passive listeners start at different places in the range, so a
// port that was just closed is not taken again at once.
std::atomic<unsigned> gNextPassiveOffset{0};

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void closeSocket(GSocket* socket) {
  if (socket) g_socket_close(socket, nullptr);
}

}  // namespace

FtpDataChannel::~FtpDataChannel() { reset(); }

// Closes the socket explicitly before letting go of the pointer, so the port stops listening here
// even if something else still holds a reference.
void FtpDataChannel::reset() {
  if (_listener) closeSocket(_listener.get());
  _listener.reset();
  _activeAddress.clear();
  _activePort = 0;
}

int FtpDataChannel::listenPassive(const std::string& localAddress, int portMin, int portMax) {
  reset();
  // A minimum of 0 or a reversed range means no usable range. The system then picks the port, so
  // the number has to be read back from the socket.
  if (portMin <= 0 || portMax < portMin) {
    _listener = sockets::listenTcp4(localAddress, 0, 1);
    return sockets::localPort(_listener.get());
  }
  // Tries each port of the range once, wrapping at its end. For 50000 to 50009 the span is 10; a
  // counter of 23 gives start 3, so the order is 50003 to 50009, then 50000 to 50002.
  unsigned span = static_cast<unsigned>(portMax - portMin + 1);
  unsigned start = gNextPassiveOffset.fetch_add(1) % span;
  for (unsigned i = 0; i < span; ++i) {
    int port = portMin + static_cast<int>((start + i) % span);
    try {
      _listener = sockets::listenTcp4(localAddress, port, 1);
      return port;
    } catch (const GioError& e) {
      // Only a taken port is worth trying the next one. Other errors, such as a bad local address,
      // would repeat for each port, so they go to the caller at once.
      if (!e.matches(G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) throw;
    }
  }
  // Reached only when each port in the range was reported as in use.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "no free passive port from %d to %d", portMin,
                              portMax);
  throwIfError(error);
  return 0;
}

void FtpDataChannel::setActive(const std::string& address, int port) {
  reset();
  _activeAddress = address;
  _activePort = port;
}

Task<GObjectPtr<GSocket>> FtpDataChannel::open(std::string clientAddress, int timeoutMs) {
  if (_listener) {
    // The listener is moved out before reset, which would otherwise close it. From here on the
    // wait works on its own parameters, held by value in the coroutine, and no longer touches the
    // members.
    auto listener = std::move(_listener);
    reset();
    auto accepting = _accept(std::move(listener), std::move(clientAddress), timeoutMs);
    co_return co_await std::move(accepting);
  }
  if (_activePort > 0) {
    std::string address = _activeAddress;
    int port = _activePort;
    reset();
    auto connecting = _connect(std::move(address), port, timeoutMs);
    co_return co_await std::move(connecting);
  }
  co_return GObjectPtr<GSocket>();
}

Task<GObjectPtr<GSocket>> FtpDataChannel::_accept(GObjectPtr<GSocket> listener, std::string clientAddress,
                                                  int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    // The time left is worked out afresh in each round, so connections from other addresses cannot
    // stretch the wait. With 10000 ms allowed and a stranger dropped after 4000 ms, 6000 ms
    // remain.
    long long left = timeoutMs - msSince(start);
    if (left <= 0) break;
    bool ready = co_await socketReady(listener.get(), G_IO_IN, static_cast<int>(left));
    if (!ready) break;
    GError* error = nullptr;
    GObjectPtr<GSocket> connection(g_socket_accept(listener.get(), nullptr, &error));
    if (!connection) {
      // A connection can vanish between the readiness signal and the accept. That is no failure of
      // the listener, so the wait goes on.
      bool again = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (again) continue;
      break;
    }
    // The addresses are compared as text, so clientAddress must be written the way peerAddressText
    // writes it.
    if (sockets::peerAddressText(connection.get()) != clientAddress) {
      closeSocket(connection.get());  // someone else tried to take the transfer
      continue;
    }
    // An accepted GSocket starts out blocking. The listener is closed at once because one
    // preparation serves one connection.
    g_socket_set_blocking(connection.get(), FALSE);
    closeSocket(listener.get());
    co_return connection;
  }
  closeSocket(listener.get());
  co_return GObjectPtr<GSocket>();
}

Task<GObjectPtr<GSocket>> FtpDataChannel::_connect(std::string address, int port, int timeoutMs) {
  GError* error = nullptr;
  GObjectPtr<GSocket> socket(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
  if (!socket) {
    g_error_free(error);
    co_return GObjectPtr<GSocket>();
  }
  g_socket_set_blocking(socket.get(), FALSE);
  // Takes a numeric address only; a host name gives null here, as nothing is looked up.
  GObjectPtr<GInetAddress> inet(g_inet_address_new_from_string(address.c_str()));
  if (!inet) co_return GObjectPtr<GSocket>();
  GObjectPtr<GSocketAddress> target(g_inet_socket_address_new(inet.get(), static_cast<guint16>(port)));
  // On a non-blocking socket the connect normally reports PENDING and finishes later. Success at
  // this point means it was established at once.
  if (g_socket_connect(socket.get(), target.get(), nullptr, &error)) co_return socket;
  bool pending = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PENDING);
  g_error_free(error);
  // GLib expects an empty error pointer, so it is cleared before check_connect_result may fill it
  // again.
  error = nullptr;
  if (!pending) co_return GObjectPtr<GSocket>();
  bool ready = co_await socketReady(socket.get(), G_IO_OUT, timeoutMs);
  // Writable means the attempt has ended, not that it succeeded; check_connect_result tells which.
  // After a plain timeout no error was set, hence the test before freeing.
  if (!ready || !g_socket_check_connect_result(socket.get(), &error)) {
    if (error) g_error_free(error);
    closeSocket(socket.get());
    co_return GObjectPtr<GSocket>();
  }
  co_return socket;
}

}  // namespace qen
