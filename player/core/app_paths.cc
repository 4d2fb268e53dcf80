/*
 * Works out where the player finds its files, deriving asset paths from the data folder and that
 * folder from the executable's location unless the environment overrides it.
 */
#include "core/app_paths.h"

#include <glib.h>

#include "core/glib_ptr.h"

namespace qen::app_paths {

std::string executableDir() {
  GCharPtr target(g_file_read_link("/proc/self/exe", nullptr));
  if (!target) return "";
  GCharPtr dir(g_path_get_dirname(target.get()));
  return dir.get();
}

std::string dataDir() {
  // An empty variable counts as unset.
  if (const char* env = g_getenv("QEN_R_DATA_DIR"); env && *env) return env;
  return executableDir() + "/data";
}

std::string assetPath(const std::string& relative) { return dataDir() + "/" + relative; }

std::string cacheDir() {
  GCharPtr dir(g_build_filename(g_get_user_cache_dir(), "qen-r-player", nullptr));
  g_mkdir_with_parents(dir.get(), 0700);
  return dir.get();
}

}  // namespace qen::app_paths
