#include "player_main.h"

#include <gtk/gtk.h>

#include "core/log.h"
#include "core/task.h"
#include "services/launch_args.h"
#include "services/project_fonts.h"
#include "services/project_loader.h"
#include "services/project_opening.h"
#include "screens/emulator_screen.h"

namespace qen {

namespace {

// Shows a loaded project in the window; the screen lives as long as the window.
void showProject(GtkWindow* window, const ProjectDocument& document) {
  auto* screen = new EmulatorScreen(document);
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window))) gtk_container_remove(GTK_CONTAINER(window), old);
  gtk_container_add(GTK_CONTAINER(window), screen->widget());
  gtk_widget_show(screen->widget());
  gtk_widget_grab_focus(screen->widget());
  g_object_set_data_full(G_OBJECT(window), "qen-emulator-screen", screen,
                         [](gpointer p) { delete static_cast<EmulatorScreen*>(p); });
}

Task<void> startUp(GtkWindow* window, std::vector<std::string> args) {
  auto bundled = ProjectFonts::ensureBundled();
  co_await std::move(bundled);
  auto finished = ProjectFonts::finishLoading();
  co_await std::move(finished);

  auto path = LaunchArgs::projectPathFrom(args);
  if (!path) {
    log::line("[qen-r] no project given on the command line");
    co_return;
  }
  try {
    auto load = ProjectOpening::loadWithFonts(*path, [](double) {});
    auto document = co_await std::move(load);
    log::line("[qen-r] project loaded: " + *path + " (" +
              std::to_string(doc::arrayOrEmpty(doc::member(document, "pages")).size()) + " pages)");
    if (window) showProject(window, document);
  } catch (const std::exception& e) {
    log::error("[qen-r] project load failed: ", e);
  }
}

}  // namespace

void playerMain(GtkWindow* window, std::vector<std::string> args) {
  spawn(startUp(window, std::move(args)), "[qen-r] start-up failed: ");
}

}  // namespace qen

extern "C" void qen_r_player_main(GtkWindow* window, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  qen::playerMain(window, std::move(args));
}
