/*
 * Turns the callback-driven native file dialog into a coroutine. `choose` connects the response
 * signal, shows the dialog and suspends on a one-shot answer; `onResponse` fills that answer with
 * a file or none, which resumes the caller. A local guard disconnects the handler and destroys the
 * dialog on every way out, be it an answer, an exception or cancellation.
 */
#include "widgets/project_file_chooser.h"

#include "core/glib_ptr.h"
#include "core/one_shot.h"
#include "core/paths.h"
#include "services/platform/i18n.h"

namespace qen {

namespace {

struct Pending {
  OneShot<std::optional<ChosenFile>> answer;
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<ChosenFile> chosen;
  // Any other response leaves `chosen` empty, and so does an accepted entry without a path, so the
  // waiting task gets an answer in each case.
  if (response == GTK_RESPONSE_ACCEPT) {
    std::string path = takeString(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (!path.empty()) chosen = ChosenFile{paths::basename(path), path};
  }
  pending->answer.set(std::move(chosen));
}

// "*.vesk" -> "*.[vV][eE][sS][kK]": the extension in any letter case, as the
// loader takes it. (A pattern, not a custom filter: file dialogs of the
// desktop portal take patterns only.)
std::string anyCasePattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    // Characters without letter case, such as digits, go in as they are: "mp4" would give
    // "*.[mM][pP]4".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

}  // namespace

GtkFileFilter* ProjectFileChooser::projectFilter() {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, I18n::tr("pick.filter_name").c_str());
  for (const char* extension : {"vesk", "oxel", "lumoproj"})
    gtk_file_filter_add_pattern(filter, anyCasePattern(extension).c_str());
  return filter;
}

Task<std::optional<ChosenFile>> ProjectFileChooser::choose(GtkWindow* parent) {
  GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
      I18n::tr("pick.title").c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  // The chooser takes over the filter's floating reference, so nothing is released here.
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog.get()), projectFilter());
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog.get()), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);

  // Locals die in reverse order, so `closer`, declared last, cuts the signal while both `pending`
  // and the dialog still exist. Keep this order of declarations.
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
  // Only the pointer is captured: the window must outlive each use of the chooser.
  return [parent]() { return choose(parent); };
}

}  // namespace qen
