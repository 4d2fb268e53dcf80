/*
 * Fills a page-styled event box with a centred GTK spinner, which setBooting() shows and starts or
 * hides and stops.
 */
#include "widgets/kiosk_boot_screen.h"

namespace qen {

KioskBootScreen::KioskBootScreen() {
  _root = gtk_event_box_new();
  // Takes over the floating reference, so the page survives being taken out of a container until
  // the destructor lets go.
  g_object_ref_sink(_root);
  gtk_style_context_add_class(gtk_widget_get_style_context(_root), "qen-page");
  _spinner = gtk_spinner_new();
  gtk_widget_set_size_request(_spinner, 48, 48);
  gtk_widget_set_halign(_spinner, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(_spinner, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(_root), _spinner);
  gtk_widget_show(_root);
  setBooting(true);
}

KioskBootScreen::~KioskBootScreen() { g_object_unref(_root); }

void KioskBootScreen::setBooting(bool booting) {
  gtk_widget_set_visible(_spinner, booting);
  if (booting)
    gtk_spinner_start(GTK_SPINNER(_spinner));
  else
    gtk_spinner_stop(GTK_SPINNER(_spinner));
}

}  // namespace qen
