#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/action_runner.h"
#include "emulator/scene/emulator_canvas.h"
#include "emulator/scene/emulator_element_registry.h"
#include "emulator/live/screensaver_controller.h"
#include "emulator/live/vesk_web_socket.h"

namespace qen {

struct RunCompletion;

// The full-screen view of one shown project: owns its document,
// the element registry, the action runner, the canvas, the control link and
// the screensaver, wires them together, and shows the canvas scaled into the
// space it gets, centred between black bars.
//
// Closing it (destroying it) ends everything at once: the screensaver's
// timer, the runner's runs and timers, page changes under way and the link's
// reconnect timer; the link's polite close goes on in a task of its own that
// needs nothing of the screen.
class EmulatorScreen {
 public:
  // `onSwitchProject` runs when the user presses F3 (the application then
  // offers its start menu over the project).
  // The screen keeps `document` as its own: a caller that lets its document
  // go hands it over (std::move) instead of having it copied.
  explicit EmulatorScreen(ProjectDocument document, std::function<void()> onSwitchProject = {});
  ~EmulatorScreen();
  EmulatorScreen(const EmulatorScreen&) = delete;
  EmulatorScreen& operator=(const EmulatorScreen&) = delete;

  // The GTK widget showing the project (owned by the screen).
  GtkWidget* widget() const { return _area; }
  // Called for every pointer down and up, and for moves while a finger or
  // button is down (what the screensaver counts as activity, too).
  void setActivityHandler(std::function<void()> handler) { _onActivity = std::move(handler); }
  // Called whenever the canvas's current page changes: its pictures are
  // decoded, and the next frame draws it.
  void setPageChangedHandler(std::function<void()> handler) { _onPageChanged = std::move(handler); }

  EmulatorCanvas& canvas() { return *_canvas; }
  // How many frames the screen has drawn (tests watch redraw merging).
  unsigned long framesDrawn() const { return _framesDrawn; }
  Json& document() { return _document; }
  EmulatorElementRegistry& registry() { return _registry; }
  ActionRunner& runner() { return *_runner; }
  VeskWebSocket& link() { return *_link; }
  ScreensaverController& screensaver() { return *_screensaver; }

  // Control links of closed screens whose polite close is still under way.
  static int linksClosing();

 private:
  static gboolean _onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  void _showDamageOutside(cairo_t* cr);
  static void _onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean _onButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean _onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean _onTouch(GtkWidget* widget, GdkEventTouch* event, gpointer self);
  static gboolean _onScroll(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean _onKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean _wakeFirstFrameWaiters(gpointer self);
  void _activity();

  // The runner's navigation callbacks.
  Task<void> _loadPageAndWait(std::string reference, bool pushHistory);
  Task<void> _showSubpageAndWait(std::string reference);
  void _hideSubpage(std::string reference);
  Task<void> _deferred(std::function<Task<void>()> operation, std::string what);
  // Completes once the canvas has drawn its first frame.
  Task<void> _canvasShown();

  void _onLinkConnected();
  Task<void> _requestCurrentPageStates();
  Task<void> _startScreensaver();

  Json _document;
  EmulatorElementRegistry _registry;
  std::unique_ptr<ActionRunner> _runner;
  std::unique_ptr<EmulatorCanvas> _canvas;
  std::unique_ptr<ScreensaverController> _screensaver;
  std::unique_ptr<VeskWebSocket> _link;
  GtkWidget* _area = nullptr;
  std::function<void()> _onActivity;
  std::function<void()> _onSwitchProject;
  std::function<void()> _onPageChanged;
  unsigned long _framesDrawn = 0;
  std::vector<std::shared_ptr<RunCompletion>> _firstFrameWaiters;
  SourceId _firstFrameWake;
  LifeGuard _life;
  // Ends before everything above: the screen's own waits and deferred steps.
  TaskScope _tasks;
};

}  // namespace qen
