/*
 * Shows GTK's modal about dialog over the given window, its texts taken from the translations and
 * the paragraph stripped of markup.
 */
#include "screens/about_box.h"

#include "services/platform/i18n.h"

namespace qen {

std::string AboutBox::withoutTags(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A tag: "<", at least one character other than ">", then ">".
    if (text[i] == '<') {
      size_t close = text.find('>', i + 1);
      // A "<" with no ">" after it, or with one directly after it, is copied as plain text.
      if (close != std::string::npos && close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

void AboutBox::show(GtkWindow* parent) {
  GtkWidget* about = gtk_about_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), I18n::tr("player.headline").c_str());
  gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), withoutTags(I18n::tr("player.about.body")).c_str());
  if (parent) {
    if (GList* icons = gtk_window_get_icon_list(parent)) {
      gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), GDK_PIXBUF(icons->data));
      // Only the list is freed: the icons in it still belong to the window.
      g_list_free(icons);
    }
  }
  // The box is kept nowhere, so its response signal is what destroys it.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

}  // namespace qen
