#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/one_shot.h"
#include "core/task.h"
#include "open_requests.h"
#include "services/lan/panel_status.h"
#include "widgets/navigator.h"

namespace qen {

class EmulatorScreen;
class KioskBootScreen;
class KioskExitHoldLayer;
class PlayerSplashOverlay;
class Toast;

// The root of the player's interface and its whole life: it starts the
// network services, shows the splash for its first seconds, decides at boot
// whether to open the project from the command line, the last project used or
// the start screen, and owns the one flow that opens a project (loading view,
// loader, fonts, the switch to the emulator screen). Every open request, from
// the start screen, a second start, the network or device sync, ends there.
class QenRPlayerApp {
 public:
  struct Options {
    std::optional<std::string> startupProjectPath;
    unsigned splashMs = 3000;         // setting "splash_ms"
    unsigned servicesLimitMs = 15000;
    unsigned loadLimitMs = 90000;     // setting "project_load_limit_ms"
    unsigned kioskHoldMs = 20000;
    unsigned mergeMs = 400;
    // Runs right after the first frame, before the services: the work that
    // must not delay the first picture (media player, built-in fonts).
    std::function<Task<void>()> prepare;
    bool logTiming = false;           // one line with a monotonic time at the first frame and page
  };

  // Options with the settings of this machine applied.
  static Options optionsFromSettings(std::optional<std::string> startupProjectPath);

  // Fills `window` (which it does not own) with the player's interface.
  QenRPlayerApp(GtkWindow* window, Options options);
  ~QenRPlayerApp();
  QenRPlayerApp(const QenRPlayerApp&) = delete;
  QenRPlayerApp& operator=(const QenRPlayerApp&) = delete;

  // Binds the open handlers, reads the kiosk flag, boots, starts the splash timer.
  void start();

  // Opens `path` after the merge of close requests.
  void _scheduleOpenProject(std::string path, bool fromNetwork = false);
  // Opens `path` now, or after the load that is running.
  Task<void> _openProject(std::string path, bool fromNetwork = false);
  // `fromSplash`: asked for by a tap on the splash.
  Task<void> _showStartMenuOverlay(bool fromSplash = false);

  // State, for tests.
  Navigator& navigator() { return *_navigator; }
  bool booting() const { return _booting; }
  bool splashVisible() const { return _splashVisible; }
  bool projectShown() const { return _projectShown; }
  bool startShowing() const { return _startShowing; }
  bool kioskActive() const { return _kioskActive; }
  // The path and identity of the project shown last ("" before any).
  const std::string& shownProjectPath() const { return _shownPath; }
  const std::string& shownProjectIdentity() const { return _shownIdentity; }
  unsigned long projectsShown() const { return _projectsShownCount; }
  Toast& toast() { return *_toast; }
  KioskExitHoldLayer* kioskLayer() { return _kioskLayer.get(); }
  GtkWidget* splashWidget() const;
  GtkWidget* rootWidget() const { return _root; }
  void _onSplashTap();

 private:
  void _bindRemoteProjectHandlers();
  void _unbindRemoteProjectHandlers();
  // Whether `path`, as it is on disk now, is the project shown right now (no
  // start screen over it), or the one being loaded.
  bool _isCurrentProject(const std::string& path) const;
  void _loadKioskFlag();
  Task<void> _initApp();
  Task<void> _untilFirstFrame();
  Task<void> _prepare();
  Task<void> _startServices();
  Task<void> _boot();
  Task<void> _waitForInitialSplashPhase();
  Task<void> _showStart(bool overlay, bool fromSplash = false);
  void _navigateToStart();
  Task<void> _openWhenChosen(Navigator::RouteId route);
  GtkWidget* _startScreen(bool overlay, std::shared_ptr<void>& owner, std::shared_ptr<Navigator::RouteId> route);
  Task<void> _loadProject(OpenRequests::Request request);
  Task<ProjectDocument> _loadDocument(std::string path, std::function<void(double, std::optional<std::string>)> progress);
  void _rememberLastProject(const std::string& path);
  // Moves `route` below the start menu opened from the splash, when that is
  // up; false when it is not.
  bool _belowSplashMenu(Navigator::RouteId route);
  // Hands `document` over to the new screen (the only copy kept).
  Task<void> _showProject(ProjectDocument document, std::string path);
  Task<void> _untilPageShown(EmulatorScreen& screen);
  // What the panel's status file tells now.
  PanelStatus::Facts _statusFacts() const;
  Task<void> _afterFirstPage();
  Task<void> _reportLoadFailure(std::string message, bool fromNetwork, unsigned long generation,
                                Navigator::RouteId loadingRoute);
  void _hideSplash();
  void _note(const std::string& text);
  void _logScreens();
  void _logTiming(const char* what);
  static Task<void> _done() { co_return; }

  GtkWindow* _window;
  Options _options;
  GtkWidget* _root;  // overlay: navigator, then the note, then the splash
  std::unique_ptr<Navigator> _navigator;
  std::unique_ptr<Toast> _toast;
  std::shared_ptr<KioskBootScreen> _bootScreen;
  std::unique_ptr<PlayerSplashOverlay> _splash;
  std::unique_ptr<PlayerSplashOverlay> _splashDying;
  std::unique_ptr<KioskExitHoldLayer> _kioskLayer;
  SourceId _splashTimer;
  SourceId _splashRelease;
  std::unique_ptr<OpenRequests> _opens;
  OneShot<bool> _prepared;

  bool _projectShown = false;
  bool _startShowing = false;
  bool _kioskActive = false;
  bool _booting = true;
  bool _splashVisible = true;
  bool _splashTapped = false;
  // The start menu that a tap on the splash opened, while it is up: a project
  // that finishes loading meanwhile goes in below it.
  Navigator::RouteId _splashMenuRoute = 0;
  bool _firstPageShown = false;
  unsigned long _openGeneration = 0;
  std::string _shownPath;
  std::int64_t _shownAtUs = 0;  // wall-clock time the shown project appeared
  std::weak_ptr<EmulatorScreen> _shownScreen;
  std::string _shownIdentity;
  unsigned long _projectsShownCount = 0;

  LifeGuard _life;
  TaskScope _services;  // the services' start, which may outlive its time limit
  TaskScope _tasks;     // last: cancelled first
};

}  // namespace qen
