#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "core/task.h"
#include "services/project/pick_project_file.h"

namespace qen {

// The platform's file-open dialog for one project file (.vesk, .oxel,
// .lumoproj). Gives the chosen file, or none when it was closed without one.
class ProjectFileChooser {
 public:
  static Task<std::optional<ChosenFile>> choose(GtkWindow* parent);
  // A chooser for PickProjectFile::pick on this window.
  static PickProjectFile::Chooser forWindow(GtkWindow* parent);
  // The dialog's filter: the project file extensions in any letter case
  // (a floating reference, as gtk_file_filter_new gives it).
  static GtkFileFilter* projectFilter();
};

}  // namespace qen
