#include "player_main.h"

#include <gtk/gtk.h>

#include "app.h"
#include "app_theme.h"
#include "core/log.h"
#include "core/task.h"
#include "services/platform/i18n.h"
#include "services/platform/kiosk_mode.h"
#include "services/platform/launch_args.h"
#include "services/platform/media_player_setup.h"
#include "services/fonts/project_fonts.h"
#include "services/platform/single_instance.h"
#include "widgets/window_presentation.h"

namespace qen {

namespace {

int gExitStatus = 0;

// Ends the process through the toolkit: the application ends with its last window.
void closeUnseen(GtkWindow* window, int status) {
  gExitStatus = status;
  gtk_widget_destroy(GTK_WIDGET(window));
}

// What start-up does right after the first frame: nothing here may delay the
// first picture.
Task<void> prepareAfterFirstFrame() {
  ensureMediaPlayer();
  auto bundled = ProjectFonts::ensureBundled();
  co_await std::move(bundled);
  auto finished = ProjectFonts::finishLoading();
  co_await std::move(finished);
}

// Full screen and the rest for a kiosk, a fitting window on a desktop; the
// presentation goes with the window.
void presentWindow(GtkWindow* window) {
  auto* presentation = new WindowPresentation(window, KioskMode::isActive());
  KioskMode::setPlatform({{}, [presentation] { presentation->leaveKiosk(KioskMode::exitKind()); }});
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     KioskMode::setPlatform({});
                     delete static_cast<WindowPresentation*>(p);
                   }),
                   presentation);
}

Task<void> startUp(GtkWindow* window, std::vector<std::string> args) {
  std::optional<std::string> path = LaunchArgs::projectPathFrom(args);
  // Before anything else, so that a second start does nothing but hand over.
  auto guard = SingleInstance::instance().acquireOrForward(path);
  if (co_await std::move(guard)) {
    closeUnseen(window, 0);
    co_return;
  }
  try {
    I18n::init();
  } catch (const std::exception& e) {
    // The player does not start without its texts.
    log::error("[qen-r] texts could not be loaded: ", e);
    closeUnseen(window, 1);
    co_return;
  }
  auto options = QenRPlayerApp::optionsFromSettings(path);
  options.prepare = [] { return prepareAfterFirstFrame(); };
  applyAppTheme(window);
  auto* app = new QenRPlayerApp(window, std::move(options));
  // The application goes with its window, before the window's children do.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) { delete static_cast<QenRPlayerApp*>(p); }),
                   app);
  presentWindow(window);
  app->start();
  gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

void playerMain(GtkWindow* window, std::vector<std::string> args) {
  spawn(startUp(window, std::move(args)), "[qen-r] start-up failed: ");
}

int playerExitStatus() { return gExitStatus; }

}  // namespace qen

extern "C" void qen_r_player_main(GtkWindow* window, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  qen::playerMain(window, std::move(args));
}

extern "C" int qen_r_player_exit_status() { return qen::playerExitStatus(); }
