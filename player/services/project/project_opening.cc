/*
 * Runs the font steps and the project load strictly in sequence, each awaited before the next is
 * started.
 */
#include "services/project/project_opening.h"

#include "services/fonts/project_fonts.h"

namespace qen {

Task<ProjectDocument> ProjectOpening::loadWithFonts(std::string path, ProjectLoader::Progress onProgress) {
  auto prepare = ProjectFonts::prepareForProjectLoad();
  co_await std::move(prepare);
  auto load = ProjectLoader::loadForEmulator(std::move(path), std::move(onProgress));
  ProjectDocument document = co_await std::move(load);
  // Must follow the load: `_project_path` is set by the loader, to the bundle's version folder or
  // a plain document's own folder.
  auto workspace = ProjectFonts::loadWorkspace(doc::text(doc::member(document, "_project_path")));
  co_await std::move(workspace);
  auto projectFonts = ProjectFonts::loadProjectFonts(document);
  co_await std::move(projectFonts);
  auto finish = ProjectFonts::finishLoading();
  co_await std::move(finish);
  co_return std::move(document);
}

}  // namespace qen
