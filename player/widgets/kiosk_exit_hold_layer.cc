/*
 * Turns the process's raw touch and mouse events into pointer-down and pointer-up calls on the
 * hold tracker. Presses are converted from screen to area coordinates and tested against the hold
 * area; releases are passed on wherever they happen. The area widget is held weakly, and once it
 * is gone events are ignored.
 */
#include "widgets/kiosk_exit_hold_layer.h"

namespace qen {

namespace {

// The event's position in `area`, from its root coordinates.
bool positionIn(GtkWidget* area, const GdkEvent* event, double* x, double* y) {
  double rootX = 0, rootY = 0;
  if (!gdk_event_get_root_coords(event, &rootX, &rootY)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(area);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  if (!window) return false;
  // With the window at (100, 50), the area at (20, 30) in it and a press at root (200, 100), the
  // result is (80, 20).
  int originX = 0, originY = 0, areaX = 0, areaY = 0;
  gdk_window_get_origin(window, &originX, &originY);
  if (!gtk_widget_translate_coordinates(area, top, 0, 0, &areaX, &areaY)) return false;
  *x = rootX - originX - areaX;
  *y = rootY - originY - areaY;
  return true;
}

}  // namespace

KioskExitHoldLayer::KioskExitHoldLayer(GtkWidget* area, bool fullArea, std::function<void()> onHeld, unsigned holdMs)
    : _area(area), _fullArea(fullArea), _tracker(holdMs, std::move(onHeld)) {
  // GTK sets _area to null when the widget is finalized, which the checks below rely on.
  g_object_add_weak_pointer(G_OBJECT(_area), reinterpret_cast<gpointer*>(&_area));
  _tap = EventTap::add([this](const GdkEvent* event) { _onEvent(event); });
}

KioskExitHoldLayer::~KioskExitHoldLayer() {
  _tap.reset();
  _tracker.cancel();
  if (_area) g_object_remove_weak_pointer(G_OBJECT(_area), reinterpret_cast<gpointer*>(&_area));
}

bool KioskExitHoldLayer::inside(double x, double y) const {
  if (!_area) return false;
  const int width = gtk_widget_get_allocated_width(_area);
  const int height = gtk_widget_get_allocated_height(_area);
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  if (_fullArea) return true;
  // In a 1920 x 1080 area the corner begins at x = 1840, y = 1000.
  return x >= width - cornerSize && y >= height - cornerSize;
}

void KioskExitHoldLayer::_onEvent(const GdkEvent* event) {
  if (!_area) return;
  long pointer = 0;
  bool down = false;
  switch (event->type) {
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      pointer = static_cast<long>(reinterpret_cast<uintptr_t>(event->touch.sequence));
      down = event->type == GDK_TOUCH_BEGIN;
      break;
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      // Touches also arrive as emulated pointer events: count them once.
      if (gdk_event_get_pointer_emulated(const_cast<GdkEvent*>(event))) return;
      // Negative ids keep mouse buttons apart from touch sequences: the left button is -1.
      pointer = -static_cast<long>(event->button.button);
      down = event->type == GDK_BUTTON_PRESS;
      break;
    default:
      return;
  }
  if (!down) {
    _tracker.pointerUp(pointer);
    return;
  }
  double x = 0, y = 0;
  _tracker.pointerDown(pointer, positionIn(_area, event, &x, &y) && inside(x, y));
}

}  // namespace qen
