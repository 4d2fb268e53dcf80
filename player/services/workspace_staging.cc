#include "services/workspace_staging.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "services/workspace_site.h"

namespace qen {

namespace {

std::string hiddenSibling(const std::string& workspace, const std::string& kind) {
  std::string name = ".";  // built step by step: g++ 12 warns falsely on "." + std::string
  name += paths::basename(workspace);
  name += "." + kind + "-";
  return paths::join(paths::dirname(workspace), name);
}

}  // namespace

WorkspaceStaging::WorkspaceStaging(std::string workspace)
    : _workspace(std::move(workspace)), _path(hiddenSibling(_workspace, "partial") + "XXXXXX") {
  if (!g_mkdtemp(_path.data())) {
    int error = errno;
    std::string message = std::string("Cannot create folder: ") + std::strerror(error);
    if (WorkspaceSite::refusesWrites(error)) throw FolderNotWritableError(message, _path);
    throw FileSystemError(message, _path);
  }
}

WorkspaceStaging::~WorkspaceStaging() {
  if (_installed) return;
  try {
    paths::removeTree(_path);
  } catch (const std::exception& e) {
    log::error("[qen-r] unpack folder not removed: ", e);
  }
}

std::string WorkspaceStaging::install() {
  if (::renameat2(AT_FDCWD, _path.c_str(), AT_FDCWD, _workspace.c_str(), RENAME_EXCHANGE) == 0) {
    _installed = true;
    return _path;  // now holds the previous workspace
  }
  int error = errno;
  if (error == ENOENT) {  // no workspace yet
    if (::rename(_path.c_str(), _workspace.c_str()) != 0)
      throw FileSystemError(std::string("Cannot create workspace: ") + std::strerror(errno), _workspace);
    _installed = true;
    return "";
  }
  if (error != EINVAL && error != ENOSYS)
    throw FileSystemError(std::string("Cannot replace workspace: ") + std::strerror(error), _workspace);

  // No atomic exchange here (some network and FUSE file systems): two renames,
  // with the workspace missing between them.
  std::string aside = _aside(error);
  if (aside.empty()) throw FileSystemError(std::string("Cannot replace workspace: ") + std::strerror(error), _workspace);
  if (::rename(_workspace.c_str(), aside.c_str()) != 0) {
    error = errno;
    throw FileSystemError(std::string("Cannot replace workspace: ") + std::strerror(error), _workspace);
  }
  if (::rename(_path.c_str(), _workspace.c_str()) != 0) {
    error = errno;
    ::rename(aside.c_str(), _workspace.c_str());
    throw FileSystemError(std::string("Cannot replace workspace: ") + std::strerror(error), _workspace);
  }
  _installed = true;
  return aside;
}

// A free name ".<workspace>.old-XXXXXX": made as an empty folder, then given
// up so that a file or link can be renamed onto it too. Nobody else takes
// it meanwhile: the caller holds the workspace lock.
std::string WorkspaceStaging::_aside(int& error) const {
  std::string aside = hiddenSibling(_workspace, "old") + "XXXXXX";
  if (!g_mkdtemp(aside.data()) || ::rmdir(aside.c_str()) != 0) {
    error = errno;
    return "";
  }
  return aside;
}

void WorkspaceStaging::removeLeftovers(const std::string& workspace) {
  const std::string dir = paths::dirname(workspace);
  const std::string partial = paths::basename(hiddenSibling(workspace, "partial"));
  const std::string old = paths::basename(hiddenSibling(workspace, "old"));
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  if (!d) return;
  std::vector<std::string> stale;
  while (const char* name = g_dir_read_name(d))
    if (text::startsWith(name, partial) || text::startsWith(name, old)) stale.push_back(paths::join(dir, name));
  g_dir_close(d);
  for (const auto& path : stale) {
    try {
      paths::removeTree(path);
    } catch (const std::exception& e) {
      log::error("[qen-r] leftover not removed: ", e);
    }
  }
}

}  // namespace qen
