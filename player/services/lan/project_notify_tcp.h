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
#include "services/lan/notice_lines.h"

namespace qen {

// Listens for an editor's one-line notices after it has uploaded a project:
// "new project downloaded: hall.vesk" opens that file from the uploads
// folder (awaited for up to 10 s, since the notice may come first), "check
// device" brings up the start menu. Nothing is sent back.
//
// Anyone may connect without a password: a connection must bring a notice
// within a few seconds (of opening, or of its previous notice) and one
// address may hold only a few connections, so that idle strangers cannot
// keep the editor out. Refusals are logged once per address and minute.
class ProjectNotifyTcp {
 public:
  using OpenFileHandler = std::function<Task<void>(std::string path)>;
  using CheckDeviceHandler = std::function<Task<void>()>;
  using CurrentProjectTest = std::function<bool(const std::string& path)>;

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
  // Installed by the application: true when `path`, as it is on disk now, is
  // the project it shows (or is opening) right now. A notice for that file
  // changes nothing; any other notice opens its file, also one that the
  // folder watcher handed on a moment ago.
  CurrentProjectTest isCurrentProject;

  // Listens on 0.0.0.0 on the port of the setting "notify_tcp_port" (7889);
  // a second call does nothing. A bind failure is logged and reaches the caller.
  // Limits: "notify_max_connections" (32) in all, "notify_max_per_address"
  // (4) from one address, "notify_line_timeout_s" (5) to bring a notice.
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
    std::string address;
  };
  // When a kind of event from one address was last logged, and how many
  // more came since.
  struct LogNote {
    std::int64_t loggedUs = 0;
    unsigned long long since = 0;
  };

  Task<void> _acceptLoop();
  void _admit(GObjectPtr<GSocket> socket);
  Task<void> _serve(std::uint64_t id, GObjectPtr<GSocket> socket);
  void _closed(std::uint64_t id);
  void _logForAddress(const std::string& address, const std::string& what, const std::string& text);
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
  std::map<std::string, size_t> _openByAddress;
  std::map<std::string, LogNote> _logNotes;
  unsigned long long _noticesHandled = 0;
  size_t _maxConnections;
  size_t _maxPerAddress;
  int _lineTimeoutS;
  LifeGuard _life;
  TaskScope _lookups;
  TaskScope _handlers;
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
