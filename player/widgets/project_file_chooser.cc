#include "widgets/project_file_chooser.h"

#include "core/glib_ptr.h"
#include "core/one_shot.h"
#include "core/paths.h"

namespace qen {

namespace {

struct Pending {
  OneShot<std::optional<ChosenFile>> answer;
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<ChosenFile> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::string path = takeString(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (!path.empty()) chosen = ChosenFile{paths::basename(path), path};
  }
  pending->answer.set(std::move(chosen));
}

}  // namespace

Task<std::optional<ChosenFile>> ProjectFileChooser::choose(GtkWindow* parent) {
  GObjectPtr<GtkFileChooserNative> dialog(
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "QEN-R project (*.vesk, *.oxel, *.lumoproj)");
  // Both letter cases of each extension; the pick itself ignores case.
  for (const char* pattern : {"*.vesk", "*.VESK", "*.oxel", "*.OXEL", "*.lumoproj", "*.LUMOPROJ"})
    gtk_file_filter_add_pattern(filter, pattern);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog.get()), filter);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog.get()), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);

  auto pending = std::make_unique<Pending>();
  gulong handler = g_signal_connect(dialog.get(), "response", G_CALLBACK(onResponse), pending.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog.get()));
  auto answer = pending->answer.wait();
  // When this task is cancelled, the dialog is closed and forgets `pending`.
  struct Closer {
    GtkFileChooserNative* dialog;
    gulong handler;
    ~Closer() {
      g_signal_handler_disconnect(dialog, handler);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    }
  } closer{dialog.get(), handler};
  co_return co_await answer;
}

PickProjectFile::Chooser ProjectFileChooser::forWindow(GtkWindow* parent) {
  return [parent]() { return choose(parent); };
}

}  // namespace qen
