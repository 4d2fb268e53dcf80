#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "services/servers/device_project_selection.h"
#include "services/project/local_projects.h"
#include "widgets/navigator.h"

namespace qen {

class LazyRowList;
class Preferences;
class ProjectServerRegistry;
class ServerConnectDialog;
class ServerTile;

// Where the user chooses the device's project: one of the project files on
// the device, or a project listed by a saved project server. Applying stores
// the choice, downloads a server project first, and closes with the path of
// the file to open. It also deletes local files, removes saved servers and
// opens the dialog that adds one.
//
// Lists may be long (a server listing ten thousand projects): only the rows
// near the visible part exist, and a change redraws only what it changed (a
// status line, the rows of the old and the new choice, a row whose entry
// changed), so the main loop never waits on the whole list.
class ProjectsDialog : public std::enable_shared_from_this<ProjectsDialog> {
 public:
  struct Services {
    Navigator* navigator = nullptr;
    ProjectServerRegistry* registry = nullptr;
    Preferences* preferences = nullptr;  // the stored selection and the recent project
    // A short message at the bottom of the screen.
    std::function<void(const std::string&)> note;
  };

  // The player's own registry and preferences.
  static Services playerServices(Navigator& navigator, std::function<void(const std::string&)> note);

  explicit ProjectsDialog(Services services);
  ~ProjectsDialog();
  ProjectsDialog(const ProjectsDialog&) = delete;
  ProjectsDialog& operator=(const ProjectsDialog&) = delete;

  // Pushes the dialog as a route owned by the navigator; the route ends with
  // the path of the project to open, or without a result.
  Navigator::RouteId present();
  // Shows a new dialog and waits for its answer.
  static Task<Navigator::Result> show(Services services);

  GtkWidget* widget() const { return _root; }
  bool closed() const { return _closed; }

  // State and parts, for tests.
  const std::optional<DeviceProjectSelection>& selection() const { return _selection; }
  const std::optional<std::string>& statusText() const { return _status; }
  bool busy() const { return _busy; }
  bool loadingLocal() const { return _loadingLocal; }
  const std::vector<LocalProjectFile>& localProjects() const { return _local; }
  // The local rows that exist now (those near the visible part), in order.
  std::vector<GtkListBoxRow*> localRows() const;
  GtkWidget* deleteButtonOf(GtkListBoxRow* row) const;
  // Local rows made since the dialog opened.
  uint64_t localRowsBuilt() const;
  // The scrolled window that holds both lists.
  GtkScrolledWindow* scroller() const { return GTK_SCROLLED_WINDOW(_scroller); }
  const std::vector<std::unique_ptr<ServerTile>>& tiles() const { return _tiles; }
  GtkWidget* applyButton() const { return _apply; }
  GtkWidget* cancelButton() const { return _cancel; }
  GtkWidget* connectButton() const { return _connect; }
  GtkWidget* selectedLine() const { return _selectedLine; }
  GtkWidget* statusLabel() const { return _statusLabel; }
  // The server connect dialog while it is open.
  ServerConnectDialog* connectDialog() const { return _connectDialog.lock().get(); }
  // Registry changes heard so far.
  unsigned registryChanges() const { return _registryChanges; }

 private:
  GtkWidget* _build();
  GtkWidget* _localRow(size_t index);
  Task<void> _open();
  Task<void> _readLocal();
  void _select(DeviceProjectSelection selection);
  void _applySelection();
  Task<void> _applyChosen();
  Task<void> _applyServer(DeviceProjectSelection chosen);
  void _fail(const std::string& message);
  Task<void> _deleteLocal(LocalProjectFile file);
  void _removeServer(const std::string& host);
  Task<void> _connectServer();
  void _finish(Navigator::Result result);
  void _stopListening();
  void _scheduleRedraw();
  void _redraw();
  void _redrawLocal();
  void _showLocalPart(GtkWidget* part);
  void _redrawServers();

  Services _services;
  Navigator::RouteId _route = 0;
  bool _closed = false;
  std::vector<LocalProjectFile> _local;
  unsigned _localVersion = 0;  // raised whenever _local is read anew
  bool _loadingLocal = true;
  std::optional<DeviceProjectSelection> _selection;
  bool _busy = false;
  std::optional<std::string> _status;
  int _listener = 0;
  unsigned _registryChanges = 0;
  std::weak_ptr<ServerConnectDialog> _connectDialog;

  GtkWidget* _root = nullptr;
  GtkWidget* _selectedLine = nullptr;
  GtkWidget* _statusLabel = nullptr;
  GtkWidget* _localBox = nullptr;
  GtkWidget* _localPart = nullptr;  // shown in _localBox: spinner, empty line or list
  GtkWidget* _localSpinner = nullptr;
  GtkWidget* _localEmpty = nullptr;
  std::unique_ptr<LazyRowList> _localList;
  // What the local rows show now.
  unsigned _localVersionShown = 0;
  std::string _localSelectionShown;
  bool _localBusyShown = false;
  GtkWidget* _scroller = nullptr;
  GtkWidget* _connect = nullptr;
  GtkWidget* _serversBox = nullptr;
  GtkWidget* _serversEmpty = nullptr;
  GtkWidget* _cancel = nullptr;
  GtkWidget* _apply = nullptr;
  GtkWidget* _applyStack = nullptr;
  std::vector<std::unique_ptr<ServerTile>> _tiles;

  SourceId _redrawSource;
  LifeGuard _life;
  TaskScope _tasks;  // last: cancelled first
};

}  // namespace qen
