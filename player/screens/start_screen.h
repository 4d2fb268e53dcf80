#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "core/life_guard.h"
#include "core/task.h"
#include "screens/start_screen_reachability.h"
#include "services/project/pick_project_file.h"
#include "widgets/navigator.h"

namespace qen {

// The player's own menu: projects, a file to open, the about box, and how
// the device can be reached. It never opens a project itself: it closes with
// the chosen project's path and the application opens it.
// As a page (overlay false, not closable) it fills the window; as an
// overlay it floats as a card over the current page, with a close button,
// and closes without a result on a tap beside the card.
class PlayerStartScreen {
 public:
  struct Services {
    Navigator* navigator = nullptr;  // for the kiosk exit confirmation
    GtkWindow* window = nullptr;     // parent of the about box and file dialog
    // The device's reachability; without one the block keeps its spinner.
    std::function<Task<StartScreenReachability>()> reachability;
    // The projects dialog: a chosen project's path, or none. Without one the
    // projects button is disabled.
    std::function<Task<Navigator::Result>()> showProjects;
    // The file-open dialog.
    PickProjectFile::Chooser chooser;
    // A short note at the bottom of the window.
    std::function<void(const std::string&)> note;
  };
  using Close = std::function<void(Navigator::Result)>;

  // The FTP server's fixed port, as the reachability block shows it.
  static constexpr int ftpPort = 2121;
  static constexpr int columnWidth = 420;

  PlayerStartScreen(bool overlay, bool closable, Services services, Close close);
  ~PlayerStartScreen();
  PlayerStartScreen(const PlayerStartScreen&) = delete;
  PlayerStartScreen& operator=(const PlayerStartScreen&) = delete;

  GtkWidget* widget() const { return _root; }

  // Parts, for tests.
  enum class Part { projects, open, about, close, exitKiosk };
  GtkWidget* part(Part part) const;
  bool picking() const { return _picking; }
  bool kioskActive() const { return _kioskActive; }
  // The lines of the reachability block; empty while it waits.
  std::vector<std::string> reachabilityLines() const;
  GtkWidget* card() const { return _card; }

 private:
  GtkWidget* _panel();
  GtkWidget* _reachabilityBlock();
  void _rebuild();
  void _showReachability(const StartScreenReachability& info);
  void _open();
  void _projects();
  void _exitKiosk();
  void _close(Navigator::Result result);
  Task<void> _pick();
  Task<void> _chooseProject();
  Task<void> _loadReachability();

  bool _overlay;
  bool _closable;
  Services _services;
  Close _closeScreen;
  bool _closed = false;
  bool _picking = false;
  bool _kioskActive = false;

  GtkWidget* _root = nullptr;
  GtkWidget* _card = nullptr;
  GtkWidget* _projectsButton = nullptr;
  GtkWidget* _openButton = nullptr;
  GtkWidget* _openStack = nullptr;
  GtkWidget* _aboutButton = nullptr;
  GtkWidget* _closeButton = nullptr;
  GtkWidget* _exitKioskButton = nullptr;
  GtkWidget* _reachStack = nullptr;
  GtkWidget* _reachLines = nullptr;

  LifeGuard _life;
  TaskScope _tasks;  // last: cancelled first
};

}  // namespace qen
