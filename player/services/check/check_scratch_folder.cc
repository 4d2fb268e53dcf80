#include "services/check/check_scratch_folder.h"

#include <glib.h>

#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "services/project/workspace_janitor.h"

namespace qen {

CheckScratchFolder::CheckScratchFolder() {
  GError* error = nullptr;
  GCharPtr made(g_dir_make_tmp("qen-r-check-XXXXXX", &error));
  GErrorPtr failure(error);
  if (!made) throw FileSystemError(std::string("Cannot make a scratch folder: ") +
                                       (failure ? failure->message : "unknown error"),
                                   g_get_tmp_dir());
  _path = made.get();
}

CheckScratchFolder::~CheckScratchFolder() {
  try {
    // Deleted in the background, after the workspace versions the check
    // replaced (the janitor deletes in order), so that the report is not kept
    // waiting for a whole unpacked bundle to go; the process waits for it
    // before it exits.
    WorkspaceJanitor::instance().remove(_path, _path);
  } catch (const std::exception& e) {
    log::error("[qen-r] check scratch folder " + _path + ": ", e);
  }
}

}  // namespace qen
