/*
 * Lists the project files lying directly in the uploads folder and deletes a single one below it
 * on request. Each coroutine asks FtpUpload for the folder, then runs the blocking static method
 * on a worker and awaits its result. Nothing is kept between calls, so a removal checks its path
 * against the disk afresh.
 */
#include "services/project/local_projects.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "services/lan/ftp_upload.h"
#include "services/project/project_loader.h"

namespace qen {

namespace {

std::string lowered(const std::string& name) { return takeString(g_utf8_strdown(name.c_str(), -1)); }

// lstat describes a link itself, so a link to a regular file gives false.
bool isRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves every link in the path; empty when that fails, for instance because the folder is
// missing.
std::string realFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return "";
  return resolved;
}

}  // namespace

bool LocalProjects::_pathIsInside(const std::string& root, const std::string& path) {
  return paths::isInside(path, root);
}

std::vector<LocalProjectFile> LocalProjects::listFolder(const std::string& folder) {
  std::vector<LocalProjectFile> files;
  if (!paths::isDirectory(folder)) return files;
  GError* error = nullptr;
  GDir* dir = g_dir_open(folder.c_str(), 0, &error);
  if (!dir) {
    // Frees the error on unwinding, after its message was copied into the exception.
    GErrorPtr owned(error);
    throw FileSystemError(std::string("Cannot list the folder: ") + (error ? error->message : ""), folder);
  }
  while (const gchar* entry = g_dir_read_name(dir)) {
    std::string path = paths::join(folder, entry);
    // Links are not followed; folders (workspaces among them) are never listed.
    if (!isRegularNoFollow(path) || !ProjectLoader::isPlayerProjectFile(path)) continue;
    // The path keeps the raw file name bytes so the file can be opened; the shown name is valid
    // UTF-8, which lowered() needs.
    files.push_back({path, takeString(g_filename_display_name(entry))});
  }
  g_dir_close(dir);
  std::stable_sort(files.begin(), files.end(),
                   [](const LocalProjectFile& a, const LocalProjectFile& b) { return lowered(a.name) < lowered(b.name); });
  return files;
}

bool LocalProjects::removeInside(const std::string& rootFolder, const std::string& path) {
  const std::string root = paths::absoluteNormalized(rootFolder);
  const std::string target = paths::absoluteNormalized(path);
  if (!_pathIsInside(root, target) || !ProjectLoader::isPlayerProjectFile(target) || !paths::isRegularFile(target))
    return false;
  // A linked folder inside the uploads folder must not lead the deletion out of it.
  const std::string realRoot = realFolder(root);
  const std::string realParent = realFolder(paths::dirname(target));
  // With root /up and /up/link leading to /data, /up/link/a.vesk passes the textual test above,
  // but its real parent /data is refused here. Equality is tested apart because isInside is false
  // for equal paths.
  if (realRoot.empty() || realParent.empty() || (realParent != realRoot && !paths::isInside(realParent, realRoot)))
    return false;
  if (::unlink(target.c_str()) != 0) {
    // The file vanished after the checks, so this call deleted nothing.
    if (errno == ENOENT) return false;
    throw FileSystemError(std::string("Cannot delete the project: ") + std::strerror(errno), target);
  }
  return true;
}

Task<std::vector<LocalProjectFile>> LocalProjects::list() {
  const std::string folder = FtpUpload::uploadDirPath();
  auto listing = runOnWorker([folder] { return listFolder(folder); });
  co_return co_await listing;
}

Task<bool> LocalProjects::remove(std::string path) {
  const std::string root = FtpUpload::uploadDirPath();
  auto removal = runOnWorker([root, path] { return removeInside(root, path); });
  co_return co_await removal;
}

}  // namespace qen
