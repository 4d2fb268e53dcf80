#pragma once

#include <gtk/gtk.h>

#include <string>

#include "core/glib_ptr.h"

namespace qen {

// A short note at the bottom of the window that goes by itself. Lies over
// `host` and lets every touch through.
class Toast {
 public:
  static constexpr unsigned defaultShowMs = 3000;

  explicit Toast(GtkOverlay* host);
  ~Toast();
  Toast(const Toast&) = delete;
  Toast& operator=(const Toast&) = delete;

  // A newer note replaces the one shown.
  void show(const std::string& text, unsigned ms = defaultShowMs);
  void hide();
  bool shown() const { return gtk_widget_get_visible(_box); }
  std::string text() const { return gtk_label_get_text(GTK_LABEL(_label)); }

 private:
  static gboolean _onTimeout(gpointer self);
  GtkWidget* _box;
  GtkWidget* _label;
  SourceId _timer;
};

}  // namespace qen
