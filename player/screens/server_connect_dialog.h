#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "services/servers/project_server_tcp_client.h"
#include "widgets/navigator.h"

namespace qen {

class Preferences;
class ProjectServerRegistry;

// Adds a project server. While the user types its address, a preview client
// of the dialog's own connects to it and shows how the link stands and what
// the server lists; confirming saves the server with its login and password
// in the registry, whose own client keeps it connected from then on.
class ServerConnectDialog : public std::enable_shared_from_this<ServerConnectDialog> {
 public:
  struct Services {
    Navigator* navigator = nullptr;
    ProjectServerRegistry* registry = nullptr;
    Preferences* preferences = nullptr;  // where the last address is kept
  };

  // The route's result when a server was saved.
  static constexpr const char* savedResult = "saved";
  // Quiet time after an address edit before the address is tried.
  static constexpr unsigned ipDebounceMs = 450;

  explicit ServerConnectDialog(Services services);
  ~ServerConnectDialog();
  ServerConnectDialog(const ServerConnectDialog&) = delete;
  ServerConnectDialog& operator=(const ServerConnectDialog&) = delete;

  // Pushes the dialog as a route owned by the navigator; the route ends with
  // `savedResult` after a confirmation, else without a result.
  Navigator::RouteId present();
  // Shows a new dialog and waits: true when a server was saved.
  static Task<bool> show(Services services);

  GtkWidget* widget() const { return _root; }
  bool closed() const { return _closed; }

  // State and parts, for tests.
  bool querying() const { return _querying; }
  bool saving() const { return _saving; }
  // The line that says the server could not be saved (shown after a failed save).
  GtkWidget* saveErrorLabel() const { return _saveError; }
  unsigned queryCount() const { return _queryCount; }
  const std::shared_ptr<ProjectServerTcpClient>& previewClient() const { return _client; }
  GtkEntry* ipEntry() const { return GTK_ENTRY(_ip); }
  GtkEntry* loginEntry() const { return GTK_ENTRY(_login); }
  GtkEntry* passwordEntry() const { return GTK_ENTRY(_password); }
  GtkWidget* okButton() const { return _ok; }
  GtkWidget* cancelButton() const { return _cancel; }
  GtkWidget* statusLabel() const { return _status; }
  GtkWidget* progressBar() const { return _progress; }
  std::vector<std::string> projectLines() const;

 private:
  GtkWidget* _build();
  GtkWidget* _field(GtkWidget* column, const std::string& label, GtkWidget* entry);
  Task<void> _open();
  void _onIpEdited();
  void _query();
  Task<void> _sendUpdateToHost();
  void _forgetClient();
  void _confirm();
  Task<void> _save(std::string host, std::string login, std::string password);
  void _finish(Navigator::Result result);
  void _scheduleRedraw();
  void _redraw();
  std::string _ipText() const;

  Services _services;
  Navigator::RouteId _route = 0;
  bool _closed = false;
  bool _querying = false;
  bool _saving = false;      // a confirmed server is being saved
  bool _saveFailed = false;  // the last save failed
  unsigned _queryCount = 0;
  std::shared_ptr<ProjectServerTcpClient> _client;

  GtkWidget* _root = nullptr;
  GtkWidget* _ip = nullptr;
  GtkWidget* _login = nullptr;
  GtkWidget* _password = nullptr;
  GtkWidget* _progress = nullptr;
  GtkWidget* _status = nullptr;
  GtkWidget* _saveError = nullptr;
  GtkWidget* _projects = nullptr;
  GtkWidget* _ok = nullptr;
  GtkWidget* _cancel = nullptr;
  gulong _ipChanged = 0;

  SourceId _ipTimer;
  SourceId _pulseTimer;
  SourceId _redrawSource;
  LifeGuard _life;
  TaskScope _queryScope;  // the one query running
  TaskScope _tasks;       // last: cancelled first
};

}  // namespace qen
