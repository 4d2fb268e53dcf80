#include "services/lan/ftp/ftp_server.h"

#include <algorithm>
#include <cstring>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/socket_wait.h"
#include "core/sockets.h"
#include "services/lan/ftp/ftp_session.h"

namespace qen {

namespace {

// Refusals closer together than this are one burst, logged once.
constexpr auto kRefusalBurstGap = std::chrono::seconds(10);

}  // namespace

FtpServer::FtpServer(FtpServerConfig config) : _config(std::move(config)), _loginGuard(_config.loginLimits) {}

FtpServer::~FtpServer() {
  _tasks.cancelAll();
  if (_reaper) g_source_remove(_reaper);
  _ended.clear();
  _sessions.clear();
  if (_listener) g_socket_close(_listener.get(), nullptr);
}

void FtpServer::start() {
  if (_listener) return;
  _listener = sockets::listenTcp4(_config.bindAddress, _config.port, 64);
  _port = sockets::localPort(_listener.get());
  _tasks.spawn(_acceptLoop(), "[FTP] accepting failed: ");
}

Task<void> FtpServer::_acceptLoop() {
  while (true) {
    co_await socketReady(_listener.get(), G_IO_IN);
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
  const std::string address = sockets::peerAddressText(connection.get());
  // A client logs in within moments of connecting; one that has not after
  // the grace time is waiting, and only those count against the limits, so
  // a burst of parallel logins from one editor is never turned away.
  const auto graceMs = std::chrono::milliseconds(_config.loginGraceMs);
  size_t open = 0, waiting = 0, waitingHere = 0;
  FtpSession* oldestWaiting = nullptr;  // sessions are kept in the order they came
  for (const auto& session : _sessions) {
    if (session->ending()) continue;
    ++open;
    if (session->loggedIn() || session->age() < graceMs) continue;
    ++waiting;
    if (session->peerAddress() == address) ++waitingHere;
    if (!oldestWaiting) oldestWaiting = session.get();
  }
  if (waitingHere >= _config.maxUnauthenticatedPerAddress) {
    _refuse(connection.get(), "421 Too many connections from your address, try again later\r\n",
            "[FTP] connection refused from " + address + ": " + std::to_string(waitingHere) +
                " connections from there are not logged in");
    return;
  }
  if (waiting >= _config.maxUnauthenticated || open >= _config.maxSessions) {
    if (!oldestWaiting) {
      _refuse(connection.get(), "421 Too many connections, try again later\r\n",
              "[FTP] connection refused: " + std::to_string(open) + " sessions open");
      return;
    }
    // Connections that never log in must not keep the editor out: the one
    // that has waited longest goes.
    _noteRefusal("[FTP] connection refused: " + std::to_string(waiting) +
                 " connections are not logged in; the oldest (from " + oldestWaiting->peerAddress() +
                 ") was closed to make room");
    oldestWaiting->evict();
  }
  _sessions.push_back(std::make_unique<FtpSession>(*this, std::move(connection)));
  _sessions.back()->start();
}

void FtpServer::_refuse(GSocket* connection, const char* reply, const std::string& why) {
  g_socket_send(connection, reply, std::strlen(reply), nullptr, nullptr);
  g_socket_close(connection, nullptr);
  _noteRefusal(why);
}

void FtpServer::_noteRefusal(const std::string& line) {
  auto now = std::chrono::steady_clock::now();
  if (now - _lastRefusal > kRefusalBurstGap) log::line(line + " (further refusals in this burst are not logged)");
  _lastRefusal = now;
}

size_t FtpServer::waitingForLogin() const {
  return static_cast<size_t>(std::count_if(_sessions.begin(), _sessions.end(),
                                           [](const auto& s) { return !s->ending() && !s->loggedIn(); }));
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
  if (it != _writing.end() && --it->second <= 0) _writing.erase(it);
}

}  // namespace qen
