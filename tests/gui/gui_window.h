#pragma once

// A toplevel window for in-process GUI tests: at 0,0 and of a given size
// (no window manager runs under Xvfb), plus synthetic input.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "support/main_loop.h"

namespace qen::testing {

class GuiWindow {
 public:
  GuiWindow(int width = 1280, int height = 800) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    g_object_ref_sink(window);
  }
  ~GuiWindow() {
    gtk_widget_destroy(window);
    g_object_unref(window);
    settle(2);
  }
  GuiWindow(const GuiWindow&) = delete;
  GuiWindow& operator=(const GuiWindow&) = delete;

  void show() {
    gtk_widget_show(window);
    settle();
  }
  // Lets pending frames draw.
  static void settle(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      gdk_display_sync(gdk_display_get_default());
      runUntil([] { return false; }, 30);
    }
  }

  GtkWidget* window;
};

// A press and release of mouse button 1 at (x, y) of `widget`, delivered as
// the toolkit delivers input.
inline void clickAt(GtkWidget* widget, double x, double y) {
  GdkWindow* target = gtk_widget_get_window(widget);
  int wx = 0, wy = 0;
  // Widgets without a window of their own lie at their allocation in their parent's.
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    wx = a.x;
    wy = a.y;
  }
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.x = x + wx;
    event->button.y = y + wy;
    event->button.button = 1;
    event->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

inline void pressKey(GtkWidget* widget, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->key.keyval = keyval;
  event->key.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Every label text below `widget`, in widget order.
inline void collectLabels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collectLabels(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}
inline std::vector<std::string> labelsOf(GtkWidget* widget) {
  std::vector<std::string> out;
  collectLabels(widget, out);
  return out;
}

// The first button below `widget` whose label reads `text`.
inline GtkWidget* buttonLabelled(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_BUTTON(widget)) {
    for (const auto& l : labelsOf(widget))
      if (l == text) return widget;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = buttonLabelled(GTK_WIDGET(c->data), text);
    g_list_free(children);
    return found;
  }
  return nullptr;
}

}  // namespace qen::testing
