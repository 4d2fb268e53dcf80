#pragma once

#include <gtk/gtk.h>

namespace qen {

// The application's first page: the page colour, with a spinner in its
// centre while the application boots.
class KioskBootScreen {
 public:
  KioskBootScreen();
  ~KioskBootScreen();
  KioskBootScreen(const KioskBootScreen&) = delete;
  KioskBootScreen& operator=(const KioskBootScreen&) = delete;

  GtkWidget* widget() const { return _root; }
  void setBooting(bool booting);
  bool booting() const { return gtk_widget_get_visible(_spinner); }

 private:
  GtkWidget* _root;
  GtkWidget* _spinner;
};

}  // namespace qen
