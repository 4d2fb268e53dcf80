/*
 * Sizes and decorates the player's window, either as an ordinary window fitted to the work area or
 * as a full-screen kiosk. The constructor picks one of the two and connects the signals that
 * finish the job once the window is realized or mapped. F11 and leaveKiosk go through
 * setFullscreen, which asks the window manager or, where full screen is not supported, covers the
 * monitor by hand and remembers the old geometry. _coveringByHand tells the signal handlers which
 * of the two is in force, and _kiosk decides how the window is restored.
 */
#include "widgets/window_presentation.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "core/log.h"
#include "widgets/screen_blank_inhibitor.h"
#include "widgets/touch_pointer_hider.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qen {

WindowPresentation::WindowPresentation(GtkWindow* window, bool kiosk) : _window(window), _kiosk(kiosk) {
  _keyHandler = g_signal_connect(window, "key-press-event", G_CALLBACK(&WindowPresentation::_onKeyPress), this);
  _stateHandler =
      g_signal_connect(window, "window-state-event", G_CALLBACK(&WindowPresentation::_onWindowState), this);
  // Connected in both modes: _startInhibitor returns at once for a desktop window, and a kiosk
  // window realized later gets its inhibitor here.
  _realizeHandler = g_signal_connect_after(window, "realize", G_CALLBACK(&WindowPresentation::_onRealize), this);
  _monitorsHandler = g_signal_connect(gtk_window_get_screen(window), "monitors-changed",
                                      G_CALLBACK(&WindowPresentation::_onMonitorsChanged), this);
  if (_kiosk) {
    _enterKiosk();
  } else {
    // The frame is not known before the window is mapped, so this first size is corrected once by
    // _onMapped.
    _fitToWorkArea();
    _mapHandler = g_signal_connect(window, "map-event", G_CALLBACK(&WindowPresentation::_onMapped), this);
  }
}

WindowPresentation::~WindowPresentation() {
  // A pending end of the player holds a plain pointer to this object, so it is dropped before
  // anything else.
  _ending.reset();
  // This handler sits on the screen, not on the window, and would outlive both if it were left
  // connected.
  g_signal_handler_disconnect(gtk_window_get_screen(_window), _monitorsHandler);
  if (_mapHandler) g_signal_handler_disconnect(_window, _mapHandler);
  g_signal_handler_disconnect(_window, _realizeHandler);
  g_signal_handler_disconnect(_window, _stateHandler);
  g_signal_handler_disconnect(_window, _keyHandler);
  _inhibitor.reset();
  _pointer.reset();
}

GdkRectangle WindowPresentation::fittedSize(GdkRectangle area) {
  if (area.width >= designWidth && area.height >= designHeight) return {0, 0, designWidth, designHeight};
  // The tighter side sets the scale. An area of 1920 x 1080 gives min(1.0, 0.9) = 0.9 and so a
  // window of 1728 x 1080.
  const double scale = std::min(static_cast<double>(area.width) / designWidth,
                                static_cast<double>(area.height) / designHeight);
  const int width = std::max(1, static_cast<int>(designWidth * scale));
  const int height = std::max(1, static_cast<int>(designHeight * scale));
  // An area can be zero or negative once a title bar was taken off it; the result is still at
  // least 1 x 1.
  return {0, 0, std::min(width, std::max(1, area.width)), std::min(height, std::max(1, area.height))};
}

bool WindowPresentation::pointerHidden() const { return _pointer && _pointer->pointerHidden(); }

bool WindowPresentation::blankingSuspended() const { return _inhibitor && _inhibitor->active(); }

void WindowPresentation::_enterKiosk() {
  if (GtkWidget* titlebar = gtk_window_get_titlebar(_window)) gtk_widget_hide(titlebar);
  gtk_window_set_decorated(_window, FALSE);
  _pointer = std::make_unique<TouchPointerHider>(_window, true);
  setFullscreen(true);
  // A window that is already realized sends no further signal for it, so the inhibitor starts now.
  if (gtk_widget_get_realized(GTK_WIDGET(_window))) _startInhibitor();
  log::line("[qen-r] kiosk mode: full screen");
}

void WindowPresentation::_startInhibitor() {
  if (!_kiosk || _inhibitor) return;
  _inhibitor = std::make_unique<ScreenBlankInhibitor>(_window);
}

// Prefers the monitor the window is on, which needs a realized window, then the primary one, then
// the first. The result is null when the display has no monitor, and callers check for that.
GdkMonitor* WindowPresentation::_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(_window));
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(_window)))
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface)) return monitor;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

void WindowPresentation::_fitToWorkArea() {
  GdkMonitor* monitor = _monitor();
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // A header bar is part of the window: the picture gets what it leaves.
  if (GtkWidget* titlebar = gtk_window_get_titlebar(_window); titlebar && gtk_widget_get_visible(titlebar)) {
    int natural = 0;
    gtk_widget_get_preferred_height(titlebar, nullptr, &natural);
    area.height -= natural;
  }
  const GdkRectangle size = fittedSize(area);
  gtk_window_set_default_size(_window, size.width, size.height);
  // The default size counts for the first showing; a window that already has its surface needs a
  // resize as well.
  if (gtk_widget_get_realized(GTK_WIDGET(_window))) gtk_window_resize(_window, size.width, size.height);
}

// Once shown, the window's frame (title bar, borders, client-side shadows) is
// known: the picture gets what the work area leaves around it.
void WindowPresentation::_fitFrameToWorkArea() {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(_window));
  GtkWidget* picture = gtk_bin_get_child(GTK_BIN(_window));
  GdkMonitor* monitor = _monitor();
  if (!surface || !picture || !monitor) return;
  GdkRectangle frame, area;
  gdk_window_get_frame_extents(surface, &frame);
  gdk_monitor_get_workarea(monitor, &area);
  if (frame.width <= area.width && frame.height <= area.height) return;
  int width = 0, height = 0;
  gtk_window_get_size(_window, &width, &height);
  GtkAllocation shown;
  gtk_widget_get_allocation(picture, &shown);
  // A size of 1 x 1 is what a widget has before its first layout; the frame's share cannot be
  // worked out from it.
  if (shown.width <= 1 || shown.height <= 1) return;
  // The frame's share is what its extents have beyond the picture. A frame of 1748 x 1140 around a
  // picture of 1728 x 1080 takes 20 x 60; a work area of 1920 x 1080 then leaves 1900 x 1020, and
  // the picture becomes 1632 x 1020.
  const GdkRectangle fitted =
      fittedSize({0, 0, area.width - (frame.width - shown.width), area.height - (frame.height - shown.height)});
  // The window's size may include a header bar, so just the picture's part of it is exchanged.
  gtk_window_resize(_window, std::max(1, width - shown.width + fitted.width),
                    std::max(1, height - shown.height + fitted.height));
}

gboolean WindowPresentation::_onMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowPresentation*>(data);
  // Runs once. The id is zeroed so that the destructor does not disconnect it again.
  g_signal_handler_disconnect(self->_window, self->_mapHandler);
  self->_mapHandler = 0;
  self->_fitFrameToWorkArea();
  return FALSE;
}

bool WindowPresentation::_windowManagerFullscreens() const {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(_window);
  if (GDK_IS_X11_SCREEN(screen))
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
#endif
  return true;
}

void WindowPresentation::_coverMonitor() {
  GdkMonitor* monitor = _monitor();
  if (!monitor) return;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  gtk_window_set_default_size(_window, geometry.width, geometry.height);
  gtk_window_move(_window, geometry.x, geometry.y);
  gtk_window_resize(_window, geometry.width, geometry.height);
}

void WindowPresentation::setFullscreen(bool on) {
  if (on == _fullscreen) return;
  _fullscreen = on;
  if (on) {
    gtk_window_fullscreen(_window);
    if (_windowManagerFullscreens()) return;
    // Nobody else will: remember where the window was, then cover the monitor.
    // Its title bar and borders go too, as a window manager's full screen has none.
    gtk_window_get_position(_window, &_before.x, &_before.y);
    gtk_window_get_size(_window, &_before.width, &_before.height);
    _decoratedBefore = gtk_window_get_decorated(_window);
    GtkWidget* titlebar = gtk_window_get_titlebar(_window);
    _titlebarBefore = titlebar && gtk_widget_get_visible(titlebar);
    if (titlebar) gtk_widget_hide(titlebar);
    gtk_window_set_decorated(_window, FALSE);
    // Set before the window is moved: from here on _onWindowState leaves _fullscreen alone and a
    // change of monitors covers the new size.
    _coveringByHand = true;
    _coverMonitor();
    return;
  }
  gtk_window_unfullscreen(_window);
  // A window manager that carried out the full screen also puts the old size back.
  if (!_coveringByHand) return;
  _coveringByHand = false;
  if (_decoratedBefore) gtk_window_set_decorated(_window, TRUE);
  if (GtkWidget* titlebar = gtk_window_get_titlebar(_window); titlebar && _titlebarBefore) gtk_widget_show(titlebar);
  // In kiosk mode the remembered geometry is not that of an ordinary window, so the size is worked
  // out anew.
  if (_kiosk || _before.width <= 0) {
    _fitToWorkArea();
    return;
  }
  gtk_window_move(_window, _before.x, _before.y);
  gtk_window_resize(_window, _before.width, _before.height);
}

void WindowPresentation::leaveKiosk(KioskMode::ExitKind kind) {
  if (!_kiosk) return;
  if (kind == KioskMode::ExitKind::endPlayer) {
    log::line("[qen-r] kiosk mode left: the player ends");
    _ending = SourceId(g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<WindowPresentation*>(data);
          // The id is given up first, because self may be gone after the destroy below.
          self->_ending.release();
          // The application ends with its window; this object goes with it.
          gtk_widget_destroy(GTK_WIDGET(self->_window));
          return G_SOURCE_REMOVE;
        },
        this, nullptr));
    return;
  }
  log::line("[qen-r] kiosk mode left: the window is the desktop's");
  _inhibitor.reset();
  _pointer.reset();
  // Has to come before _kiosk is cleared: with the flag still set, a window covered by hand is
  // fitted to the work area instead of going back to the geometry remembered in kiosk mode.
  setFullscreen(false);
  _kiosk = false;
  // _enterKiosk took these off before going full screen, so setFullscreen remembered a bare window
  // and does not bring them back.
  gtk_window_set_decorated(_window, TRUE);
  if (GtkWidget* titlebar = gtk_window_get_titlebar(_window)) gtk_widget_show(titlebar);
  _fitToWorkArea();
}

gboolean WindowPresentation::_onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WindowPresentation*>(data);
  // A kiosk stays full screen; its way out is the exit hold.
  if (event->keyval != GDK_KEY_F11 || self->_kiosk) return FALSE;
  self->toggleFullscreen();
  return TRUE;
}

// Keeps _fullscreen in step with the screen, so that the next F11 toggles from what is really
// shown.
gboolean WindowPresentation::_onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WindowPresentation*>(data);
  // A window manager may leave full screen on its own (its own key, a drag).
  if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && !self->_coveringByHand)
    self->_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void WindowPresentation::_onRealize(GtkWidget*, gpointer data) { static_cast<WindowPresentation*>(data)->_startInhibitor(); }

void WindowPresentation::_onMonitorsChanged(GdkScreen*, gpointer data) {
  auto* self = static_cast<WindowPresentation*>(data);
  // A full screen of its own follows the monitor's new size.
  if (self->_coveringByHand) self->_coverMonitor();
}

}  // namespace qen
