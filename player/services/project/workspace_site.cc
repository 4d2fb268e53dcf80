/*
 * Derives workspace paths from a bundle's absolute, normalized path, so that different spellings
 * of that path lead to one workspace.
 */
#include "services/project/workspace_site.h"

#include <glib.h>

#include <cerrno>

#include "core/app_paths.h"
#include "core/glib_ptr.h"
#include "core/paths.h"

namespace qen {

std::string WorkspaceSite::besideBundle(const std::string& bundle) {
  std::string file = paths::absoluteNormalized(bundle);
  return paths::join(paths::dirname(file), paths::stem(file) + "_workspace");
}

std::string WorkspaceSite::inCache(const std::string& bundle) {
  std::string file = paths::absoluteNormalized(bundle);
  std::string digest = takeString(g_compute_checksum_for_string(G_CHECKSUM_SHA256, file.c_str(), -1));
  std::string folder = cacheFolder();
  g_mkdir_with_parents(folder.c_str(), 0700);
  // The 16 hex digits come from the whole path, the stem only keeps the name readable: /a/show.x
  // and /b/show.x share the stem but get different digits.
  return paths::join(folder, digest.substr(0, 16) + "-" + paths::stem(file) + "_workspace");
}

std::string WorkspaceSite::cacheFolder() { return paths::join(app_paths::cacheDir(), "workspaces"); }

bool WorkspaceSite::refusesWrites(int error) { return error == EROFS || error == EACCES || error == EPERM; }

}  // namespace qen
