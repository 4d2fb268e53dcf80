/*
 * Makes a uniquely named folder, takes the version id from its random ending, then renames it to
 * that version or deletes it on destruction. _installed decides which: it is set only once the
 * rename has succeeded, so an exception before that leads to deletion.
 */
#include "services/project/workspace_staging.h"

#include <glib.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/paths.h"
#include "services/project/workspace_site.h"
#include "services/project/workspace_versions.h"

namespace qen {

WorkspaceStaging::WorkspaceStaging(const WorkspaceVersions& versions) {
  const std::string pattern = paths::join(versions.folder(), std::string(WorkspaceVersions::stagingPrefix) + "XXXXXX");
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Reset on each attempt, because g_mkdtemp overwrites the XXXXXX in place.
    _path = pattern;
    if (!g_mkdtemp(_path.data())) {
      int error = errno;
      std::string message = std::string("Cannot create folder: ") + std::strerror(error);
      if (WorkspaceSite::refusesWrites(error)) throw FolderNotWritableError(message, _path);
      throw FileSystemError(message, _path);
    }
    // ".partial-a1B2c3" gives the id "a1B2c3".
    _id = paths::basename(_path).substr(std::strlen(WorkspaceVersions::stagingPrefix));
    _versionPath = versions.pathOf(_id);
    if (!paths::exists(_versionPath)) return;
    ::rmdir(_path.c_str());  // an earlier version has that name already
  }
  throw FileSystemError("Cannot create folder: no free name", pattern);
}

WorkspaceStaging::~WorkspaceStaging() {
  if (_installed) return;
  try {
    paths::removeTree(_path);
  } catch (const std::exception& e) {
    // Logged, not passed on: an exception leaving a destructor would end the process.
    log::error("[qen-r] unpack folder not removed: ", e);
  }
}

void WorkspaceStaging::install() {
  // The name is free: versions are named after unique staging folders, and
  // only holders of the workspace lock make them.
  if (::rename(_path.c_str(), _versionPath.c_str()) != 0)
    throw FileSystemError(std::string("Cannot create workspace: ") + std::strerror(errno), _versionPath);
  // From here path() names a folder that is gone; the files are under versionPath().
  _installed = true;
}

}  // namespace qen
