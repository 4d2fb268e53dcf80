#pragma once

// A shown window holding a navigator with one page and the short-note strip
// over it, as the application arranges them, for dialogs driven in-process.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "core/glib_ptr.h"
#include "support/main_loop.h"
#include "widgets/navigator.h"
#include "widgets/toast.h"

namespace qen::testing {

class DialogHost {
 public:
  DialogHost(int width = 1280, int height = 800) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    root = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), root);
    navigator = std::make_unique<Navigator>();
    gtk_container_add(GTK_CONTAINER(root), navigator->widget());
    toast = std::make_unique<Toast>(GTK_OVERLAY(root));
    GtkWidget* page = gtk_event_box_new();
    navigator->push(page, {.name = "page", .opaque = true});
    gtk_widget_show_all(window);
    toast->hide();
    settle();
  }
  ~DialogHost() {
    toast.reset();
    navigator.reset();
    gtk_widget_destroy(window);
    g_object_unref(window);
    settle();
  }
  DialogHost(const DialogHost&) = delete;
  DialogHost& operator=(const DialogHost&) = delete;

  // Lets pending frames draw and idle work run.
  static void settle(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      gdk_display_sync(gdk_display_get_default());
      runUntil([] { return false; }, 20);
    }
  }
  void note(const std::string& text) { toast->show(text); }

  GtkWidget* window;
  GtkWidget* root;
  std::unique_ptr<Navigator> navigator;
  std::unique_ptr<Toast> toast;
};

// Activates a list row as a tap or the keyboard would.
inline void activateRow(GtkListBoxRow* row) { g_signal_emit_by_name(row, "activate"); }

inline std::string labelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

inline bool hasClass(GtkWidget* widget, const char* cssClass) {
  return gtk_style_context_has_class(gtk_widget_get_style_context(widget), cssClass);
}

// The text of the row's labels, joined by blanks.
inline void collectLabelTexts(GtkWidget* widget, std::string& out) {
  if (GTK_IS_LABEL(widget)) out += (out.empty() ? "" : " ") + std::string(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collectLabelTexts(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}
inline std::string textOf(GtkWidget* widget) {
  std::string out;
  collectLabelTexts(widget, out);
  return out;
}

// The icon name of the first image below `widget`.
inline std::string iconOf(GtkWidget* widget) {
  if (GTK_IS_IMAGE(widget)) {
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(widget), &name, nullptr);
    return name ? name : "";
  }
  if (!GTK_IS_CONTAINER(widget)) return "";
  std::string found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && found.empty(); c = c->next) found = iconOf(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

}  // namespace qen::testing
