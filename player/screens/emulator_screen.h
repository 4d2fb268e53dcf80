#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "core/document.h"
#include "emulator/canvas_runner.h"
#include "emulator/emulator_canvas.h"
#include "emulator/emulator_element_registry.h"

namespace qen {

// The full-screen view of one shown project: owns its copy of the document,
// the element registry, the runner and the canvas, and shows the canvas
// scaled into the space it gets, centred between black bars.
class EmulatorScreen {
 public:
  // `onSwitchProject` runs when the user presses F3 (the application then
  // offers its start menu over the project).
  explicit EmulatorScreen(const ProjectDocument& document, std::function<void()> onSwitchProject = {});
  ~EmulatorScreen();
  EmulatorScreen(const EmulatorScreen&) = delete;
  EmulatorScreen& operator=(const EmulatorScreen&) = delete;

  // The GTK widget showing the project (owned by the screen).
  GtkWidget* widget() const { return _area; }
  // Called for every pointer down and up, and for moves while a finger or
  // button is down (the screensaver's idea of activity).
  void setActivityHandler(std::function<void()> handler) { _onActivity = std::move(handler); }

  EmulatorCanvas& canvas() { return *_canvas; }
  // How many frames the screen has drawn (tests watch redraw merging).
  unsigned long framesDrawn() const { return _framesDrawn; }
  Json& document() { return _document; }
  EmulatorElementRegistry& registry() { return _registry; }

 private:
  static gboolean _onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static void _onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean _onButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean _onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean _onTouch(GtkWidget* widget, GdkEventTouch* event, gpointer self);
  static gboolean _onKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  void _activity();

  Json _document;
  EmulatorElementRegistry _registry;
  std::unique_ptr<LocalFeedbackRunner> _runner;
  std::unique_ptr<EmulatorCanvas> _canvas;
  GtkWidget* _area = nullptr;
  std::function<void()> _onActivity;
  std::function<void()> _onSwitchProject;
  unsigned long _framesDrawn = 0;
};

}  // namespace qen
