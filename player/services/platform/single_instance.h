#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/glib_ptr.h"
#include "core/task.h"

namespace qen {

// One player per device. The first player listens on a loopback port; a
// player started after it hands its project path to that port and ends.
// Protocol: one connection per forward, the path as one UTF-8 line, then the
// client closes; a client without a path sends nothing. The server never
// answers and treats every line (LF, CR or CRLF) as a candidate path.
class SingleInstance {
 public:
  // Gets each forwarded path that names an existing project file.
  using Opener = std::function<void(std::string path)>;

  static constexpr int defaultPort = 47891;
  static constexpr unsigned connectTimeoutMs = 400;
  static constexpr int forwardAttempts = 25;
  static constexpr unsigned retryPauseMs = 200;
  // Bounds of one forward: its bytes, one line, and its time.
  static constexpr size_t maxForwardBytes = 64 * 1024;
  static constexpr size_t maxLineBytes = 4096;
  static constexpr unsigned maxForwardMs = 10000;

  // The player's guard: the port of the setting "single_instance_port";
  // forwarded paths go to the remote project controller. Lives as long as
  // the process.
  static SingleInstance& instance();

  SingleInstance(int port, Opener opener);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True: another player runs (or may run) and has been handed `path`; the
  // caller ends the process. False: this process is the first player and
  // now serves forwards.
  Task<bool> acquireOrForward(std::optional<std::string> path);

  bool serving() const { return static_cast<bool>(_server); }
  int port() const { return _port; }
  // Forwards received and handled (or dropped) so far.
  unsigned long forwardsHandled() const { return _forwardsHandled; }

  // One connection to the running player: true when it was reached.
  Task<bool> _tryForward(std::optional<std::string> path);
  // Up to `forwardAttempts` tries, `retryPauseMs` apart.
  Task<void> _forwardWithRetries(std::optional<std::string> path);

  // The lines of one forward; throws when it is not UTF-8 or a line is too long.
  static std::vector<std::string> forwardLines(std::string_view data);

 private:
  bool _listen(GError** error);
  static gboolean _onIncoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                              gpointer self);
  Task<void> _handleClient(GObjectPtr<GSocketConnection> connection);
  static Task<std::string> _readAll(GSocketConnection* connection);

  int _port;
  Opener _opener;
  GObjectPtr<GSocketService> _server;
  unsigned long _forwardsHandled = 0;
  TaskScope _clients;  // last: ends the client tasks before the rest goes
};

}  // namespace qen
