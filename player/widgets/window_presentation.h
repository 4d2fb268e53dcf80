#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "core/glib_ptr.h"
#include "services/platform/kiosk_mode.h"

namespace qen {

class ScreenBlankInhibitor;
class TouchPointerHider;

// How the player's window sits on its screen. On a desktop: an ordinary
// window of the design's size, made smaller (same aspect) where the screen's
// work area is smaller, with F11 to go full screen and back. In kiosk mode:
// full screen on its monitor without title bar, the pointer hidden while the
// panel is touched, and the screen kept from blanking.
//
// Without a window manager (a bare X server) nobody carries out a full-screen
// request: the window then covers its monitor by its own position and size.
class WindowPresentation {
 public:
  // Call before the window is shown; the window outlives this object.
  WindowPresentation(GtkWindow* window, bool kiosk);
  ~WindowPresentation();
  WindowPresentation(const WindowPresentation&) = delete;
  WindowPresentation& operator=(const WindowPresentation&) = delete;

  // The window's size on a desktop whose monitor offers `area` (its work
  // area without the window's own title bar): the design size, scaled down
  // to fit, aspect kept.
  static GdkRectangle fittedSize(GdkRectangle area);
  static constexpr int designWidth = 1920;
  static constexpr int designHeight = 1200;

  bool kiosk() const { return _kiosk; }
  bool fullscreen() const { return _fullscreen; }
  bool pointerHidden() const;
  bool blankingSuspended() const;

  void setFullscreen(bool on);
  void toggleFullscreen() { setFullscreen(!_fullscreen); }

  // Gives the machine back: shows the ordinary window, or ends the player
  // (after the current event, so that the confirmation that asked for it
  // has returned).
  void leaveKiosk(KioskMode::ExitKind kind);

 private:
  void _enterKiosk();
  void _fitToWorkArea();
  void _fitFrameToWorkArea();
  void _coverMonitor();
  bool _windowManagerFullscreens() const;
  GdkMonitor* _monitor() const;
  void _startInhibitor();
  static gboolean _onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean _onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void _onRealize(GtkWidget*, gpointer self);
  static void _onMonitorsChanged(GdkScreen*, gpointer self);
  static gboolean _onMapped(GtkWidget*, GdkEvent*, gpointer self);

  GtkWindow* _window;
  bool _kiosk;
  bool _fullscreen = false;
  bool _coveringByHand = false;
  // The window as it was before covering its monitor by hand.
  GdkRectangle _before{0, 0, 0, 0};
  bool _decoratedBefore = true;
  bool _titlebarBefore = false;
  std::unique_ptr<TouchPointerHider> _pointer;
  std::unique_ptr<ScreenBlankInhibitor> _inhibitor;
  SourceId _ending;
  gulong _keyHandler = 0;
  gulong _stateHandler = 0;
  gulong _realizeHandler = 0;
  gulong _monitorsHandler = 0;
  gulong _mapHandler = 0;
};

}  // namespace qen
