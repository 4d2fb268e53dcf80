#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "main_loop.h"

namespace qen::testing {

// A TCP connection on which a test writes and reads lines by hand while the
// main loop turns (a control connection, a notice sender).
class RawConnection {
 public:
  explicit RawConnection(int port) {
    // Connecting on loopback completes in the kernel: no wait on the main loop.
    GSocketClient* client = g_socket_client_new();
    _connection = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
    g_object_unref(client);
    if (!_connection) throw std::runtime_error("cannot connect");
    g_socket_set_blocking(socket(), FALSE);
  }
  ~RawConnection() {
    if (_connection) g_object_unref(_connection);
  }
  GSocket* socket() const { return g_socket_connection_get_socket(_connection); }

  void send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      gssize n = g_socket_send(socket(), text.data() + sent, text.size() - sent, nullptr, nullptr);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (!runUntil([&] { return g_socket_condition_check(socket(), G_IO_OUT) != 0; }, 5000)) return;
    }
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
      bool ready = runUntil([&] { return g_socket_condition_check(socket(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0; },
                            timeoutMs);
      if (!ready) return "";
      char buffer[4096];
      gssize n = g_socket_receive(socket(), buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) {
        _closed = true;
        continue;
      }
      _inbox.append(buffer, static_cast<size_t>(n));
    }
  }
  bool closedByServer(int timeoutMs = 10000) {
    while (!_closed) {
      if (readLine(timeoutMs).empty() && !_closed) return false;
    }
    return true;
  }

  // Ends this side's sending (the peer sees the end of the stream).
  void close() { g_socket_shutdown(socket(), FALSE, TRUE, nullptr); }

 private:
  GSocketConnection* _connection = nullptr;
  std::string _inbox;
  bool _closed = false;
};

}  // namespace qen::testing
