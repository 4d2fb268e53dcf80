/*
 * Works out where uploads are stored from the setting or the environment, and creates that folder
 * through a worker, with failure thrown as a FileSystemError.
 */
#include "services/lan/ftp_upload.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/settings.h"

namespace qen {

std::string FtpUpload::uploadDirPath() {
  if (auto configured = settings::text("uploads_dir")) return paths::absoluteNormalized(*configured);
  std::string base;
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = g_getenv(name);
    // A variable that is set but empty is passed over like a missing one.
    if (value && *value) {
      base = value;
      break;
    }
  }
  if (base.empty()) base = g_get_tmp_dir();
  return paths::absoluteNormalized(paths::join(paths::join(base, ".qen-r-player"), "ftp_uploads"));
}

Task<std::string> FtpUpload::uploadDir() {
  std::string folder = uploadDirPath();
  auto create = runOnWorker([folder] {
    // A folder that already exists counts as success, so repeated calls do no harm.
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
      throw FileSystemError(std::string("Cannot create folder: ") + std::strerror(errno), folder);
  });
  co_await create;
  co_return folder;
}

}  // namespace qen
