#include "widgets/touch_pointer_hider.h"

namespace qen {

namespace {

GdkInputSource sourceOf(const GdkEvent* event) {
  auto* e = const_cast<GdkEvent*>(event);
  GdkDevice* device = gdk_event_get_source_device(e);
  if (!device) device = gdk_event_get_device(e);
  return device ? gdk_device_get_source(device) : GDK_SOURCE_MOUSE;
}

// Some touch input came in: a touch itself, or a pointer event that a touch
// screen sent.
bool isTouch(const GdkEvent* event) {
  switch (event->type) {
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      return true;
    case GDK_MOTION_NOTIFY:
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return sourceOf(event) == GDK_SOURCE_TOUCHSCREEN ||
             gdk_event_get_pointer_emulated(const_cast<GdkEvent*>(event));
    default:
      return false;
  }
}

bool isMouseMotion(const GdkEvent* event) {
  if (event->type != GDK_MOTION_NOTIFY) return false;
  if (gdk_event_get_pointer_emulated(const_cast<GdkEvent*>(event))) return false;
  const GdkInputSource source = sourceOf(event);
  return source == GDK_SOURCE_MOUSE || source == GDK_SOURCE_TOUCHPAD || source == GDK_SOURCE_TRACKPOINT;
}

}  // namespace

TouchPointerHider::TouchPointerHider(GtkWindow* window, bool startHidden)
    : _window(window),
      _blank(gdk_cursor_new_for_display(gtk_widget_get_display(GTK_WIDGET(window)), GDK_BLANK_CURSOR)),
      _hidden(startHidden) {
  // The window may be (re)realized later: its cursor goes with its surface.
  // A mouse that moves over the window must be heard even where no widget asks for motion.
  gtk_widget_add_events(GTK_WIDGET(window), GDK_POINTER_MOTION_MASK);
  _realizeHandler = g_signal_connect(window, "realize", G_CALLBACK(&TouchPointerHider::_onRealize), this);
  _tap = EventTap::add([this](const GdkEvent* event) { _observe(event); });
  _apply();
}

TouchPointerHider::~TouchPointerHider() {
  _tap.reset();
  g_signal_handler_disconnect(_window, _realizeHandler);
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(_window))) gdk_window_set_cursor(surface, nullptr);
}

void TouchPointerHider::_onRealize(GtkWidget*, gpointer self) { static_cast<TouchPointerHider*>(self)->_apply(); }

void TouchPointerHider::_observe(const GdkEvent* event) {
  bool hide = _hidden;
  if (isTouch(event))
    hide = true;
  else if (isMouseMotion(event))
    hide = false;
  if (hide == _hidden) return;
  _hidden = hide;
  _apply();
}

void TouchPointerHider::_apply() {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(_window));
  if (!surface) return;
  gdk_window_set_cursor(surface, _hidden ? _blank.get() : nullptr);
}

}  // namespace qen
