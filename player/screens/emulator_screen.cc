#include "screens/emulator_screen.h"

namespace qen {

EmulatorScreen::EmulatorScreen(const ProjectDocument& document, std::function<void()> onSwitchProject)
    // An independent copy: actions change this tree, never the loaded one.
    : _document(Json::parse(document.dump())), _onSwitchProject(std::move(onSwitchProject)) {
  _area = gtk_drawing_area_new();
  g_object_ref_sink(_area);
  gtk_widget_set_can_focus(_area, TRUE);
  gtk_widget_add_events(_area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_TOUCH_MASK | GDK_KEY_PRESS_MASK);
  GtkWidget* area = _area;
  _runner = std::make_unique<LocalFeedbackRunner>([area] { gtk_widget_queue_draw(area); });
  _canvas = std::make_unique<EmulatorCanvas>(
      _document, *_runner,
      [this](const std::string& pageId, const std::string& elementId, std::function<void()> refresh, Json* element) {
        _registry.registerElement(pageId, elementId, std::move(refresh), element);
      },
      [this] { _registry.clear(); });
  // Any number of requests within one frame end in one redraw: GTK merges
  // queued draws and paints them from the frame clock.
  _canvas->setInvalidateHandler([area] { gtk_widget_queue_draw(area); });
  _canvas->setFrameWidget(_area);
  g_signal_connect(_area, "draw", G_CALLBACK(&EmulatorScreen::_onDraw), this);
  g_signal_connect(_area, "size-allocate", G_CALLBACK(&EmulatorScreen::_onSizeAllocate), this);
  g_signal_connect(_area, "button-press-event", G_CALLBACK(&EmulatorScreen::_onButton), this);
  g_signal_connect(_area, "button-release-event", G_CALLBACK(&EmulatorScreen::_onButton), this);
  g_signal_connect(_area, "motion-notify-event", G_CALLBACK(&EmulatorScreen::_onMotion), this);
  g_signal_connect(_area, "touch-event", G_CALLBACK(&EmulatorScreen::_onTouch), this);
  g_signal_connect(_area, "key-press-event", G_CALLBACK(&EmulatorScreen::_onKey), this);
}

EmulatorScreen::~EmulatorScreen() {
  g_signal_handlers_disconnect_by_data(_area, this);
  _canvas.reset();
  _runner.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(_area)) gtk_container_remove(GTK_CONTAINER(parent), _area);
  g_object_unref(_area);
}

gboolean EmulatorScreen::_onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  ++self->_framesDrawn;
  self->_canvas->renderFrame();
  if (cairo_surface_t* backing = self->_canvas->backing()) {
    cairo_set_source_surface(cr, backing, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  }
  return TRUE;
}

void EmulatorScreen::_onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  static_cast<EmulatorScreen*>(data)->_canvas->setViewport(allocation->width, allocation->height);
}

gboolean EmulatorScreen::_onButton(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  // Touches arrive as touch events; the pointer events GTK emulates from them
  // would press a second time.
  if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(event))) return TRUE;
  self->_activity();
  long pointer = -static_cast<long>(event->button);
  if (event->type == GDK_BUTTON_PRESS) {
    gtk_widget_grab_focus(widget);
    self->_canvas->pointerDown(pointer, event->x, event->y, EmulatorCanvas::PointerKind::mouse,
                               static_cast<int>(event->button));
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->_canvas->pointerUp(pointer);
  }
  return TRUE;
}

gboolean EmulatorScreen::_onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  // A hovering mouse is no activity; a drag is.
  if (event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) self->_activity();
  return FALSE;
}

gboolean EmulatorScreen::_onTouch(GtkWidget*, GdkEventTouch* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  auto pointer = static_cast<long>(reinterpret_cast<uintptr_t>(event->sequence));
  self->_activity();
  switch (event->type) {
    case GDK_TOUCH_BEGIN:
      self->_canvas->pointerDown(pointer, event->x, event->y, EmulatorCanvas::PointerKind::touch, 0);
      break;
    case GDK_TOUCH_END:
      self->_canvas->pointerUp(pointer);
      break;
    case GDK_TOUCH_CANCEL:
      self->_canvas->pointerCancel(pointer);
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean EmulatorScreen::_onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  if (event->keyval != GDK_KEY_F3) return FALSE;  // no other key is bound
  if (self->_onSwitchProject) self->_onSwitchProject();
  return TRUE;
}

void EmulatorScreen::_activity() {
  if (_onActivity) _onActivity();
}

}  // namespace qen
