/*
 * Shows a short text over the overlay and hides it again when a timeout fires. Showing, hiding and
 * the timeout all work through the one _timer.
 */
#include "widgets/toast.h"

#include "widgets/display_text.h"

namespace qen {

Toast::Toast(GtkOverlay* host) {
  _box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // Holds a reference of its own, so _box stays valid for the destructor even when the overlay
  // went first.
  g_object_ref_sink(_box);
  gtk_style_context_add_class(gtk_widget_get_style_context(_box), "qen-toast");
  gtk_widget_set_halign(_box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(_box, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(_box, 48);
  _label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(_label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(_label), 60);
  gtk_box_pack_start(GTK_BOX(_box), _label, FALSE, FALSE, 0);
  gtk_widget_show(_label);
  gtk_overlay_add_overlay(host, _box);
  gtk_overlay_set_overlay_pass_through(host, _box, TRUE);
}

Toast::~Toast() {
  _timer.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(_box)) gtk_container_remove(GTK_CONTAINER(parent), _box);
  g_object_unref(_box);
}

void Toast::show(const std::string& text, unsigned ms) {
  gtk_label_set_text(GTK_LABEL(_label), displayText(text).c_str());
  gtk_widget_show(_box);
  _timer = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &Toast::_onTimeout, this, nullptr));
}

void Toast::hide() {
  _timer.reset();
  gtk_widget_hide(_box);
}

gboolean Toast::_onTimeout(gpointer data) {
  auto* self = static_cast<Toast*>(data);
  // The source ends through G_SOURCE_REMOVE, so its id is given up here and not removed a second
  // time.
  self->_timer.release();
  gtk_widget_hide(self->_box);
  return G_SOURCE_REMOVE;
}

}  // namespace qen
