#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "core/task.h"
#include "services/pick_project_file.h"

namespace qen {

// The platform's file-open dialog for one project file (.vesk, .oxel,
// .lumoproj). Gives the chosen file, or none when it was closed without one.
class ProjectFileChooser {
 public:
  static Task<std::optional<ChosenFile>> choose(GtkWindow* parent);
  // A chooser for PickProjectFile::pick on this window.
  static PickProjectFile::Chooser forWindow(GtkWindow* parent);
};

}  // namespace qen
