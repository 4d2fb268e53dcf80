#pragma once

// A control connection to an FTP server on 127.0.0.1 from a chosen loopback
// address (127.0.0.2, 127.0.0.3, ...: every 127.x address reaches the
// loopback), so that one test can play clients on several machines. Lines
// are written and read by hand while the main loop turns.

#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "core/glib_ptr.h"
#include "support/main_loop.h"

namespace qen::testing {

class FtpPeer {
 public:
  FtpPeer(const std::string& fromAddress, int port) {
    GError* error = nullptr;
    _socket.reset(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
    if (!_socket) throw std::runtime_error(error ? error->message : "socket");
    GObjectPtr<GInetAddress> from(g_inet_address_new_from_string(fromAddress.c_str()));
    GObjectPtr<GSocketAddress> local(g_inet_socket_address_new(from.get(), 0));
    if (!g_socket_bind(_socket.get(), local.get(), FALSE, &error)) fail(error);
    GObjectPtr<GInetAddress> to(g_inet_address_new_from_string("127.0.0.1"));
    GObjectPtr<GSocketAddress> remote(g_inet_socket_address_new(to.get(), static_cast<guint16>(port)));
    // Connecting on loopback completes in the kernel: no wait on the main loop.
    if (!g_socket_connect(_socket.get(), remote.get(), nullptr, &error)) fail(error);
    g_socket_set_blocking(_socket.get(), FALSE);
  }
  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  void send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size() && !_closed) {
      gssize n = g_socket_send(_socket.get(), text.data() + sent, text.size() - sent, nullptr, nullptr);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && g_socket_condition_check(_socket.get(), static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP))) return;
      if (!runUntil([&] { return g_socket_condition_check(_socket.get(), G_IO_OUT) != 0; }, 5000)) return;
    }
  }
  // Sends one command line and reads the first line of its reply.
  std::string command(const std::string& line, int timeoutMs = 10000) {
    send(line + "\r\n");
    return readLine(timeoutMs);
  }
  // One reply line, or "" when the server closed the connection (or after `timeoutMs`).
  std::string readLine(int timeoutMs = 10000) {
    while (true) {
      auto end = _inbox.find("\r\n");
      if (end != std::string::npos) {
        std::string line = _inbox.substr(0, end);
        _inbox.erase(0, end + 2);
        return line;
      }
      if (_closed) return "";
      auto readable = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
      if (!runUntil([&] { return g_socket_condition_check(_socket.get(), readable) != 0; }, timeoutMs)) return "";
      char buffer[4096];
      gssize n = g_socket_receive(_socket.get(), buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) {
        _closed = true;
        continue;
      }
      _inbox.append(buffer, static_cast<size_t>(n));
    }
  }
  // True once the server has closed the connection (within `timeoutMs` of quiet).
  bool closedByServer(int timeoutMs = 10000) {
    while (!_closed) {
      if (readLine(timeoutMs).empty() && !_closed) return false;
    }
    return true;
  }
  bool closed() const { return _closed; }

 private:
  [[noreturn]] static void fail(GError* error) {
    std::string message = error ? error->message : "socket call failed";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }

  GObjectPtr<GSocket> _socket;
  std::string _inbox;
  bool _closed = false;
};

}  // namespace qen::testing
