#pragma once

// Clients for tests of the FTP server: Python's ftplib driven by a list of
// actions (support/ftp_actions.py), and a raw control connection for the
// cases no real client produces.

#include <gio/gio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.h"
#include "support/main_loop.h"

namespace qen::testing {

// The tests' source folder, from the data folder the build names (__FILE__
// may be relative under the compiler cache).
inline std::string testsSourceDir() {
  std::string data = QEN_TEST_DATA_DIR;
  return data.substr(0, data.rfind('/'));
}

inline std::string ftpActionsScript() { return testsSourceDir() + "/support/ftp_actions.py"; }

// Runs the actions with ftplib; element 0 of the result is the greeting.
inline nlohmann::json runFtpActions(int port, const nlohmann::json& actions, int timeoutMs = 60000) {
  auto result = runProcess({"/usr/bin/python3", ftpActionsScript(), "127.0.0.1", std::to_string(port)}, timeoutMs,
                           actions.dump());
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    throw std::runtime_error("ftp client failed: " + result.out + "\n" + result.err);
  return parsed;
}

// A control connection on which the test writes and reads by hand.
class RawFtpConnection {
 public:
  explicit RawFtpConnection(int port) {
    GSocketClient* client = g_socket_client_new();
    _connection = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
    g_object_unref(client);
    if (!_connection) throw std::runtime_error("cannot connect");
    g_socket_set_blocking(socket(), FALSE);
  }
  ~RawFtpConnection() {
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

 private:
  GSocketConnection* _connection = nullptr;
  std::string _inbox;
  bool _closed = false;
};

// Descriptors of this process open on files below `folder`.
inline int openFilesBelow(const std::string& folder) {
  int count = 0;
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (!dir) return -1;
  while (const char* name = g_dir_read_name(dir)) {
    std::string link = std::string("/proc/self/fd/") + name;
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind(folder + "/", 0) == 0) ++count;
  }
  g_dir_close(dir);
  return count;
}

}  // namespace qen::testing
