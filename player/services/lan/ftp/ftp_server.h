#pragma once

#include <gio/gio.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "services/lan/ftp/ftp_login_guard.h"
#include "services/lan/ftp/ftp_server_config.h"

namespace qen {

class FtpSession;

// An FTP server on the main loop, serving one folder to one user: RFC 959
// with the extensions clients use (EPSV, EPRT, SIZE, MDTM, REST, MLSD/MLST,
// UTF8), plain FTP without TLS. Every path stays inside the root folder;
// sessions, lines, idle times and stored sizes are bounded by the config.
class FtpServer {
 public:
  explicit FtpServer(FtpServerConfig config);
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;
  ~FtpServer();

  // Binds and starts accepting. Throws GioError (port in use...).
  void start();
  int port() const { return _port; }
  const FtpServerConfig& config() const { return _config; }

  // Starts a session on a connected control socket; the listener hands over
  // each accepted connection this way. Connections that have not logged in
  // within the grace time are "waiting": over the limit of waiting ones from
  // its address it is refused; over the share of waiting ones, or over the
  // session limit, the oldest waiting one makes room (without one, over the
  // session limit, it is refused).
  void serveConnection(GObjectPtr<GSocket> connection);

  size_t sessionCount() const { return _sessions.size(); }
  // Sessions that have not logged in (and are not on their way out).
  size_t waitingForLogin() const;
  FtpLoginGuard& loginGuard() { return _loginGuard; }
  // True while an upload into this file (disk path) is running.
  bool isWriting(const std::string& diskPath) const;
  size_t uploadCount() const;

  // Called by sessions.
  void _sessionEnded(FtpSession* session);
  void _beginWriting(const std::string& diskPath);
  void _endWriting(const std::string& diskPath);

 private:
  Task<void> _acceptLoop();
  void _refuse(GSocket* connection, const char* reply, const std::string& why);
  // One log line per burst of refusals.
  void _noteRefusal(const std::string& line);
  static gboolean _reap(gpointer self);

  FtpServerConfig _config;
  GObjectPtr<GSocket> _listener;
  int _port = 0;
  std::map<std::string, int> _writing;
  std::list<std::unique_ptr<FtpSession>> _sessions;
  std::list<std::unique_ptr<FtpSession>> _ended;  // destroyed on the next turn of the loop
  guint _reaper = 0;
  FtpLoginGuard _loginGuard;
  std::chrono::steady_clock::time_point _lastRefusal{};
  TaskScope _tasks;        // last: destroyed first
};

}  // namespace qen
