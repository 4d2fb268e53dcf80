#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "services/notice_lines.h"

namespace qen {

// Listens for an editor's one-line notices after it has uploaded a project:
// "new project downloaded: hall.vesk" opens that file from the uploads
// folder (awaited for up to 10 s, since the notice may come first), "check
// device" brings up the start menu. Nothing is sent back.
class ProjectNotifyTcp {
 public:
  using OpenFileHandler = std::function<Task<void>(std::string path)>;
  using CheckDeviceHandler = std::function<Task<void>()>;

  struct Options {
    // The uploads folder; by default the FTP server's, else computed the same way.
    std::function<Task<std::string>()> uploadsFolder;
    // True while a file is still being uploaded (by default: by the player's
    // FTP server); such a file is waited for rather than opened half-written.
    std::function<bool(const std::string&)> isUploading;
    int lookups = 40;
    unsigned lookupIntervalMs = 250;
  };

  ProjectNotifyTcp();
  explicit ProjectNotifyTcp(Options options);
  ProjectNotifyTcp(const ProjectNotifyTcp&) = delete;
  ProjectNotifyTcp& operator=(const ProjectNotifyTcp&) = delete;
  ~ProjectNotifyTcp();

  // Installed by the application and cleared when it goes. Without an
  // opener, found files go to the remote project controller.
  OpenFileHandler onOpenFile;
  CheckDeviceHandler onCheckDevice;

  // Listens on 0.0.0.0 on the port of the setting "notify_tcp_port" (7889);
  // a second call does nothing. A bind failure is logged and reaches the caller.
  Task<void> start();
  int port() const { return _port; }
  size_t connectionCount() const { return _connections.size(); }
  size_t lookupCount() const { return _lookups.activeCount(); }

  // The project file name a line announces, or none.
  static std::optional<std::string> parseDownloadedProjectName(const std::string& line);
  // Quotes removed, only the last path component kept; none unless it names
  // a project file.
  static std::optional<std::string> _normalizeFilename(const std::string& name);
  // The plain file `name` (last component only) directly inside `folder`, or
  // none. Links are not followed.
  static std::optional<std::string> _safeFileInUpload(const std::string& folder, const std::string& name);

  static constexpr int defaultPort = 7889;
  static constexpr size_t maxLineBytes = NoticeLines::maxLineBytes;

 private:
  struct Connection {
    NoticeLines lines;
  };

  Task<void> _acceptLoop();
  Task<void> _serve(std::uint64_t id, GObjectPtr<GSocket> socket);
  void _onNotice(const Notice& notice);
  void _openDownloadedFile(const std::string& name);
  Task<void> _lookUp(std::string name);
  void _dispatchOpen(const std::string& path);
  void _dispatchCheckDevice();

  Options _options;
  GObjectPtr<GSocket> _listener;
  int _port = 0;
  std::uint64_t _nextId = 1;
  std::map<std::uint64_t, Connection> _connections;
  size_t _maxConnections;
  int _idleMs;
  LifeGuard _life;
  TaskScope _lookups;
  TaskScope _handlers;
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
