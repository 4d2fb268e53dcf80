/*
 * Accepts FTP connections on one listening socket and gives each its own session, up to a
 * configured limit. start() opens the listener and spawns the accept loop, which passes
 * connections to serveConnection(). A finished session comes back through _sessionEnded(), which
 * parks it in _ended until an idle callback destroys it. Separately, _writing counts the writes in
 * progress per disk path.
 */
#include "services/ftp/ftp_server.h"

#include <algorithm>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/socket_wait.h"
#include "core/sockets.h"
#include "services/ftp/ftp_session.h"

namespace qen {

FtpServer::FtpServer(FtpServerConfig config) : _config(std::move(config)) {}

FtpServer::~FtpServer() {
  // The accept loop uses the listener and the idle callback holds a raw pointer to this server, so
  // both must be gone before the members are.
  _tasks.cancelAll();
  if (_reaper) g_source_remove(_reaper);
  _ended.clear();
  _sessions.clear();
  if (_listener) g_socket_close(_listener.get(), nullptr);
}

void FtpServer::start() {
  if (_listener) return;
  _listener = sockets::listenTcp4(_config.bindAddress, _config.port, 64);
  // With port 0 the system chooses, so the real port is read back from the socket.
  _port = sockets::localPort(_listener.get());
  _tasks.spawn(_acceptLoop(), "[FTP] accepting failed: ");
}

Task<void> FtpServer::_acceptLoop() {
  while (true) {
    co_await socketReady(_listener.get(), G_IO_IN);
    // One wakeup can stand for several waiting connections; accept until the socket would block.
    while (true) {
      GError* error = nullptr;
      GObjectPtr<GSocket> connection(g_socket_accept(_listener.get(), nullptr, &error));
      if (connection) {
        serveConnection(std::move(connection));
        continue;
      }
      bool again = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      if (!again) log::line(std::string("[FTP] accept failed: ") + error->message);
      g_error_free(error);
      // Out of descriptors or a similar lasting fault: do not spin on it.
      if (!again) co_await sleepMs(200);
      break;
    }
  }
}

void FtpServer::serveConnection(GObjectPtr<GSocket> connection) {
  g_socket_set_blocking(connection.get(), FALSE);
  // With a limit of 32, the 33rd connection gets the 421. Sessions parked in _ended no longer
  // count.
  if (_sessions.size() >= _config.maxSessions) {
    static const char refusal[] = "421 Too many connections, try again later\r\n";
    g_socket_send(connection.get(), refusal, sizeof refusal - 1, nullptr, nullptr);
    g_socket_close(connection.get(), nullptr);
    // Only the first refusal of a run is logged; the next accepted connection resets this.
    if (!_refusing) log::line("[FTP] connection refused: " + std::to_string(_sessions.size()) + " sessions open");
    _refusing = true;
    return;
  }
  _refusing = false;
  _sessions.push_back(std::make_unique<FtpSession>(*this, std::move(connection)));
  _sessions.back()->start();
}

void FtpServer::_sessionEnded(FtpSession* session) {
  auto it = std::find_if(_sessions.begin(), _sessions.end(), [&](const auto& s) { return s.get() == session; });
  if (it == _sessions.end()) return;
  // The session's own coroutine is still on the stack: destroy it later.
  _ended.splice(_ended.end(), _sessions, it);
  if (!_reaper) _reaper = g_idle_add_full(G_PRIORITY_DEFAULT, &FtpServer::_reap, this, nullptr);
}

gboolean FtpServer::_reap(gpointer self) {
  auto* server = static_cast<FtpServer*>(self);
  server->_reaper = 0;
  // Emptied through a local list: with _reaper already 0, a session that ends during this
  // destruction can schedule a new pass.
  auto ended = std::move(server->_ended);
  server->_ended.clear();
  ended.clear();
  return G_SOURCE_REMOVE;
}

bool FtpServer::isWriting(const std::string& diskPath) const { return _writing.count(diskPath) > 0; }

size_t FtpServer::uploadCount() const {
  size_t n = 0;
  for (const auto& [path, count] : _writing) n += static_cast<size_t>(count);
  return n;
}

void FtpServer::_beginWriting(const std::string& diskPath) { ++_writing[diskPath]; }

void FtpServer::_endWriting(const std::string& diskPath) {
  auto it = _writing.find(diskPath);
  // Entries vanish at zero, which isWriting() relies on: with two writers, the first end leaves 1
  // and the second erases the path.
  if (it != _writing.end() && --it->second <= 0) _writing.erase(it);
}

}  // namespace qen
