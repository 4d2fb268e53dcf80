#include "services/check/check_scratch_folder.h"

#include <glib.h>

#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "services/project/project_loader.h"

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
    // Replaced workspace versions are deleted in the background: let that end first.
    ProjectLoader::waitForCleanup();
    paths::removeTree(_path);
  } catch (const std::exception& e) {
    log::error("[qen-r] check scratch folder " + _path + ": ", e);
  }
}

}  // namespace qen
