/*
 * Gives the player its dark look in one call. It asks the toolkit for its dark variant, loads a
 * built-in style sheet for the whole screen and puts on the given window the class that turns it
 * black. The sheet works through class names, so a widget gets a style by adding the matching
 * class, and a class renamed here stops styling the widgets that still carry the old name.
 */
#include "app_theme.h"

#include <gtk/gtk.h>

#include "core/glib_ptr.h"

namespace qen {

namespace {

// Order matters in this sheet. ".qen-page label" and "label.qen-ok" weigh the same (one class, one
// element name), so the later rule wins: an OK label on a page is green because its rule follows
// the white one. The buttons set background-image to none since a theme's image would be painted
// over the background colour.
constexpr const char* kCss = R"css(
window.qen-window { background-color: #000000; }
.qen-page, .qen-splash { background-color: #101418; }
.qen-loading { background-color: #000000; }
.qen-card {
  background-color: #1a2028;
  border-radius: 16px;
  padding: 28px;
  box-shadow: 0 10px 30px rgba(0, 0, 0, 0.6);
}
.qen-page label, .qen-splash label, .qen-loading label, .qen-card label { color: #ffffff; }
label.qen-headline { font-size: 28px; font-weight: bold; }
label.qen-title-large { font-size: 24px; font-weight: bold; }
label.qen-title { font-size: 20px; font-weight: bold; }
label.qen-dim { color: rgba(255, 255, 255, 0.7); }
label.qen-small { font-size: 12px; }
label.qen-ok { color: #66bb6a; }
label.qen-warn { color: #ffa726; }
label.qen-hint { color: #81d4fa; }
.qen-toast {
  background-color: #323a44;
  border-radius: 8px;
  padding: 12px 20px;
}
.qen-toast label { color: #ffffff; }
button.qen-filled {
  background-image: none;
  background-color: #2fd1a6;
  border-color: #2fd1a6;
  color: #06241c;
  min-height: 40px;
}
button.qen-filled label { color: #06241c; font-weight: bold; }
button.qen-filled:disabled { background-color: #2a5e52; }
button.qen-outlined {
  background-image: none;
  background-color: transparent;
  border: 1px solid rgba(255, 255, 255, 0.35);
  min-height: 40px;
}
button.qen-outlined:disabled label { color: rgba(255, 255, 255, 0.35); }
label.qen-heading { font-weight: bold; color: rgba(255, 255, 255, 0.85); }
label.qen-highlight { background-color: rgba(47, 209, 166, 0.18); border-radius: 8px; padding: 6px 10px; }
label.qen-accent-small { font-size: 12px; color: #2fd1a6; }
list.qen-list { background-color: transparent; }
list.qen-list row { border-radius: 8px; }
list.qen-list row.qen-selected { background-color: rgba(47, 209, 166, 0.18); }
.qen-tile { border: 1px solid rgba(255, 255, 255, 0.15); border-radius: 10px; padding: 8px 10px; }
label.qen-tile-title { font-weight: bold; }
progressbar.qen-thin trough, progressbar.qen-thin progress { min-height: 3px; }
)css";

}  // namespace

void applyAppTheme(GtkWindow* window) {
  // A theme named in GTK_THEME (the launcher names the dark one) wins over
  // the preference, and setting it anyway would only parse that theme again.
  if (!g_getenv("GTK_THEME"))
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), kCss, -1, nullptr);
  // The screen keeps its own reference, so the provider outlives the local pointer. Application
  // priority ranks above the theme and below the user's own gtk.css.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)),
                                            GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "qen-window");
}

}  // namespace qen
