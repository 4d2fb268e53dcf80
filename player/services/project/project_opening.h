#pragma once

#include <string>

#include "core/document.h"
#include "core/task.h"
#include "services/project/project_loader.h"

namespace qen {

// Loads a project the way the player opens it: the previous project's fonts
// are forgotten, the loader runs, and the fonts of the new project's
// workspace and document are registered before anything is drawn.
class ProjectOpening {
 public:
  static Task<ProjectDocument> loadWithFonts(std::string path, ProjectLoader::Progress onProgress);
};

}  // namespace qen
