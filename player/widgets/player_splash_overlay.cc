/*
 * Builds an event box with a centred column of icon, headline, hint and spinner, and turns a press
 * anywhere on it into a call of the callback. The object keeps its own reference on the root
 * widget, so the tree stays valid whichever container holds it, until the destructor lets it go.
 * The signal handlers get a raw `this` and must be cut before the object dies.
 */
#include "widgets/player_splash_overlay.h"

#include <string>

#include "core/app_paths.h"
#include "core/glib_ptr.h"
#include "services/platform/i18n.h"
#include "widgets/busy_spinner.h"

namespace qen {

namespace {

GtkWidget* centredLabel(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
  return label;
}

}  // namespace

PlayerSplashOverlay::PlayerSplashOverlay(std::function<void()> onTap) : _onTap(std::move(onTap)) {
  _root = gtk_event_box_new();
  g_object_ref_sink(_root);
  gtk_style_context_add_class(gtk_widget_get_style_context(_root), "qen-splash");
  gtk_widget_add_events(_root, GDK_BUTTON_PRESS_MASK | GDK_TOUCH_MASK);
  g_signal_connect(_root, "button-press-event", G_CALLBACK(&PlayerSplashOverlay::_onPress), this);
  g_signal_connect(_root, "touch-event", G_CALLBACK(&PlayerSplashOverlay::_onPress), this);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  const std::string iconPath = app_paths::assetPath("assets/icons/app_icon_standard.png");
  // An icon that cannot be loaded is left out and the rest still shows. The image takes its own
  // reference on the pixbuf, so the one from loading is dropped here.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(iconPath.c_str(), iconSize, iconSize, nullptr)) {
    gtk_box_pack_start(GTK_BOX(column), gtk_image_new_from_pixbuf(icon), FALSE, FALSE, 0);
    g_object_unref(icon);
  }
  gtk_box_pack_start(GTK_BOX(column), centredLabel(I18n::tr("player.headline"), "qen-headline"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), centredLabel(I18n::tr("player.splash.tap_hint"), "qen-dim"), FALSE, FALSE, 0);
  _spinner = std::make_unique<BusySpinner>(24);
  gtk_widget_set_halign(_spinner->widget(), GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(column), _spinner->widget(), FALSE, FALSE, 8);
  gtk_container_add(GTK_CONTAINER(_root), column);
  gtk_widget_show_all(_root);
}

PlayerSplashOverlay::~PlayerSplashOverlay() {
  // Someone else may still hold a reference on the widget, and a later press would then reach a
  // dead object.
  g_signal_handlers_disconnect_by_data(_root, this);
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

gboolean PlayerSplashOverlay::_onPress(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<PlayerSplashOverlay*>(data);
  // The signals also bring double clicks, touch moves and touch ends; counting only the start runs
  // the callback once per tap.
  const bool press = event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN;
  if (press && self->_onTap) {
    auto onTap = self->_onTap;  // the splash may be gone when it returns
    onTap();
  }
  // TRUE also keeps GTK's default touch handler from emulating a button press, which would report
  // the same tap a second time.
  return TRUE;
}

}  // namespace qen
