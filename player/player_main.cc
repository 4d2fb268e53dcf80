#include "player_main.h"

#include <gtk/gtk.h>

#include "core/log.h"
#include "core/task.h"
#include "services/launch_args.h"
#include "services/project_fonts.h"
#include "services/project_loader.h"

namespace qen {

namespace {

Task<void> startUp(std::vector<std::string> args) {
  co_await ProjectFonts::ensureBundled();
  co_await ProjectFonts::finishLoading();

  auto path = LaunchArgs::projectPathFrom(args);
  if (!path) {
    log::line("[qen-r] no project given on the command line");
    co_return;
  }
  try {
    co_await ProjectFonts::prepareForProjectLoad();
    auto document = co_await ProjectLoader::loadForEmulator(*path, [](double) {});
    co_await ProjectFonts::loadWorkspace(doc::text(doc::member(document, "_project_path")));
    co_await ProjectFonts::loadProjectFonts(document);
    co_await ProjectFonts::finishLoading();
    log::line("[qen-r] project loaded: " + *path + " (" +
              std::to_string(doc::arrayOrEmpty(doc::member(document, "pages")).size()) + " pages)");
  } catch (const std::exception& e) {
    log::error("[qen-r] project load failed: ", e);
  }
}

}  // namespace

void playerMain(GtkWindow* window, std::vector<std::string> args) {
  (void)window;
  spawn(startUp(std::move(args)), "[qen-r] start-up failed: ");
}

}  // namespace qen

extern "C" void qen_r_player_main(GtkWindow* window, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  qen::playerMain(window, std::move(args));
}
