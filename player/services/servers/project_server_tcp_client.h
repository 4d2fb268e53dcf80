#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/glib_ptr.h"
#include "core/task.h"
#include "services/servers/project_server_stream.h"

namespace qen {

enum class ServerConnectionStatus { disconnected, connecting, connected, error };
// "disconnected", "connecting", "connected", "error".
std::string to_string(ServerConnectionStatus status);

// Complete JSON objects cut from text where they are written back to back,
// and the unfinished rest.
struct JsonObjectScan {
  std::vector<std::string> objects;
  std::string remainder;
};

// The link to one project server: a TCP connection over which it asks for the
// server's project list ({"type":"update"}) and receives lists as JSON objects
// separated by line feeds, "{0A}" or nothing at all. It tracks its status for
// display and, when asked to, reconnects by itself.
//
// Made with `create` and held by shared pointer: every operation keeps the
// client alive while it waits. All of it runs on the GLib main loop; the
// handlers are always called on a later turn of the loop, never inside a
// socket callback.
class ProjectServerTcpClient : public std::enable_shared_from_this<ProjectServerTcpClient> {
 public:
  using ProjectsHandler = std::function<void(std::vector<ServerProjectInfo>)>;

  // Text received without a complete object grows no larger than this; a
  // server that sends more is cut off and reconnected.
  static constexpr std::size_t maxPendingBytes = 16u << 20;
  // Entries read from one list; the rest are left out.
  static constexpr std::size_t maxEntries = ProjectServerStream::maxEntries;

  // 7889, or the setting "project_server_port".
  static int defaultPort();

  static std::shared_ptr<ProjectServerTcpClient> create(std::string host, int port = defaultPort());
  ~ProjectServerTcpClient();
  ProjectServerTcpClient(const ProjectServerTcpClient&) = delete;
  ProjectServerTcpClient& operator=(const ProjectServerTcpClient&) = delete;

  const std::string& host() const { return _host; }
  int port() const { return _port; }
  ServerConnectionStatus status() const { return _status; }
  const std::optional<std::string>& detail() const { return _detail; }
  const std::vector<ServerProjectInfo>& projects() const { return _projects; }
  bool disposed() const { return _disposed; }
  // Received text not consumed yet (the start of an unfinished message).
  const std::string& pendingText() const { return _stream.pendingText(); }
  // Bytes received over all connections so far.
  std::uint64_t bytesReceived() const { return _bytesReceived; }

  // (Re)opens the connection; a failure shows in the status and, with
  // `autoReconnect`, schedules another attempt. Never throws.
  Task<void> connect(bool autoReconnect);
  // Asks for the project list, connecting first when there is no connection.
  Task<void> requestUpdate();
  // Closes everything for good and drops both handlers.
  Task<void> dispose();

  // After every status change and every list.
  std::function<void()> onChanged;
  // With a copy of every list received, before `onChanged`.
  ProjectsHandler onProjects;

  // The back-to-back object scanner (exposed for tests).
  static JsonObjectScan parseJsonObjects(std::string_view text);

 private:
  ProjectServerTcpClient(std::string host, int port);

  Task<void> _connect(bool autoReconnect);
  Task<void> _readLoop(GObjectPtr<GSocketConnection> connection, std::uint64_t generation);
  Task<void> _send(std::string line);
  void _dropConnection();
  void _setStatus(ServerConnectionStatus status, std::optional<std::string> detail = std::nullopt);
  void _scheduleReconnect();
  static gboolean _onReconnectTimer(gpointer self);
  void _onPeerClosed();
  void _onReadFailed();
  // Takes what arrived; the complete messages go into `messages`. False when
  // the connection was dropped for a message past the bound.
  bool _receive(const char* data, std::size_t size, std::vector<std::string>& messages);
  void _publish(std::vector<ServerProjectInfo> list);

  std::string _host;
  int _port;
  ServerConnectionStatus _status = ServerConnectionStatus::disconnected;
  std::optional<std::string> _detail;
  std::vector<ServerProjectInfo> _projects;
  GObjectPtr<GSocketConnection> _connection;
  ProjectServerStream _stream;
  std::uint64_t _bytesReceived = 0;
  std::uint64_t _generation = 0;  // counts connections and drops: stale waits see a change
  SourceId _reconnectTimer;
  AsyncMutex _sendLock;
  TaskScope _readerScope;  // the reader of the current connection
  TaskScope _scope;        // reconnect attempts
  bool _disposed = false;
  bool _autoReconnect = false;
};

}  // namespace qen
