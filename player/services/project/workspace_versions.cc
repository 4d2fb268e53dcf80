#include "services/project/workspace_versions.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "services/project/workspace_hold.h"
#include "services/project/workspace_holds.h"
#include "services/project/workspace_site.h"

namespace qen {

namespace {

constexpr const char* kStampSuffix = ".stamp";
constexpr const char* kTrashPrefix = ".trash-";

std::string hidden(const std::string& name, const std::string& suffix) {
  std::string out = ".";  // built step by step: g++ 12 warns falsely on "." + std::string
  out += name;
  out += suffix;
  return out;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (GDir* d = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(d)) names.emplace_back(name);
    g_dir_close(d);
  }
  return names;
}

bool isRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A free name "<prefix>XXXXXX" in `folder`: made as an empty folder, then
// given up so that anything can be renamed onto it. Nobody else takes it
// meanwhile: the caller holds the workspace lock.
std::string freeName(const std::string& folder, const std::string& prefix) {
  std::string path = paths::join(folder, prefix + "XXXXXX");
  if (!g_mkdtemp(path.data()) || ::rmdir(path.c_str()) != 0)
    throw FileSystemError(std::string("Cannot make a temporary name: ") + std::strerror(errno), folder);
  return path;
}

}  // namespace

WorkspaceVersions::WorkspaceVersions(std::string workspace)
    : _workspace(std::move(workspace)),
      _folder(paths::join(paths::dirname(_workspace), hidden(paths::basename(_workspace), ".v"))) {}

void WorkspaceVersions::create() const {
  if (::mkdir(_folder.c_str(), 0755) == 0 || (errno == EEXIST && isRealFolder(_folder))) return;
  int error = errno;
  if (error == EEXIST) {  // something else under the name: it is ours to replace
    paths::removeTree(_folder);
    if (::mkdir(_folder.c_str(), 0755) == 0) return;
    error = errno;
  }
  std::string message = std::string("Cannot create folder: ") + std::strerror(error);
  if (WorkspaceSite::refusesWrites(error)) throw FolderNotWritableError(message, _folder);
  throw FileSystemError(message, _folder);
}

std::string WorkspaceVersions::pathOf(const std::string& id) const { return paths::join(_folder, id); }

std::string WorkspaceVersions::stampOf(const std::string& id) const { return pathOf(id) + kStampSuffix; }

std::string WorkspaceVersions::_linkTarget(const std::string& id) const {
  return paths::basename(_folder) + "/" + id;
}

bool WorkspaceVersions::isVersionsFolderOf(const std::string& name, const std::string& workspaceName) {
  return name == hidden(workspaceName, ".v");
}

std::vector<std::string> WorkspaceVersions::_ids() const {
  std::vector<std::string> ids;
  for (auto& name : namesIn(_folder))
    if (name[0] != '.' && !text::endsWith(name, kStampSuffix) && isRealFolder(pathOf(name))) ids.push_back(name);
  return ids;
}

std::optional<std::string> WorkspaceVersions::current() const {
  GError* error = nullptr;
  gchar* target = g_file_read_link(_workspace.c_str(), &error);
  if (!target) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::string text = target;
  g_free(target);
  const std::string prefix = paths::basename(_folder) + "/";
  if (!text::startsWith(text, prefix)) return std::nullopt;
  std::string id = text.substr(prefix.size());
  if (id.empty() || id[0] == '.' || text::contains(id, "/") || !isRealFolder(pathOf(id))) return std::nullopt;
  return id;
}

std::optional<std::string> WorkspaceVersions::matching(const BundleStamp& source) const {
  std::vector<std::string> candidates = _ids();
  if (auto now = current()) {
    std::erase(candidates, *now);
    candidates.insert(candidates.begin(), *now);
  }
  for (const auto& id : candidates) {
    auto stamp = BundleStamp::read(stampOf(id));
    if (stamp && stamp->sameSource(source) && stamp->describesFolder(pathOf(id))) return id;
  }
  return std::nullopt;
}

std::string WorkspaceVersions::point(const std::string& id) {
  if (current() == id) return "";
  const std::string dir = paths::dirname(_workspace);
  const std::string link = freeName(dir, hidden(paths::basename(_workspace), ".link-"));
  if (::symlink(_linkTarget(id).c_str(), link.c_str()) != 0) {
    // Some media (FAT) have no links: the project folder is still known to
    // the loaded document; only the path beside the bundle stays behind.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      log::line("[qen-r] no link to the current workspace (" + std::string(std::strerror(errno)) + "): " + _workspace);
    return "";
  }
  if (::rename(link.c_str(), _workspace.c_str()) == 0) return "";
  int error = errno;
  if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
    // A real folder stands there: swapped with the link in one step, so that
    // the path never goes missing.
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, _workspace.c_str(), RENAME_EXCHANGE) == 0) return link;
    error = errno;
    if (error == EINVAL || error == ENOSYS) {
      std::string aside = freeName(dir, hidden(paths::basename(_workspace), ".old-"));
      if (::rename(_workspace.c_str(), aside.c_str()) == 0) {
        if (::rename(link.c_str(), _workspace.c_str()) == 0) return aside;
        error = errno;
        ::rename(aside.c_str(), _workspace.c_str());
      } else {
        error = errno;
      }
    }
  }
  ::unlink(link.c_str());
  throw FileSystemError(std::string("Cannot point the workspace at its new version: ") + std::strerror(error),
                        _workspace);
}

std::vector<WorkspaceVersions::Unused> WorkspaceVersions::collectUnused() const {
  std::vector<Unused> unused;
  const auto now = current();
  for (const auto& name : namesIn(_folder)) {
    const std::string path = paths::join(_folder, name);
    if (name[0] == '.') {  // unpacks and deletions that never ended
      unused.push_back({path, path});
    } else if (text::endsWith(name, kStampSuffix)) {
      if (!isRealFolder(path.substr(0, path.size() - std::strlen(kStampSuffix)))) ::unlink(path.c_str());
    } else if (!isRealFolder(path)) {
      unused.push_back({path, path});
    } else if (name != now && !WorkspaceHolds::instance().holds(path) && !WorkspaceHold::isHeld(path)) {
      // Renamed first: a load must never take a version that is being deleted.
      ::unlink(stampOf(name).c_str());
      std::string trash = freeName(_folder, kTrashPrefix);
      if (::rename(path.c_str(), trash.c_str()) == 0) unused.push_back({path, trash});
    }
  }
  // What an unpack, a swap or a pointer change beside the workspace left
  // (older players unpacked there too).
  const std::string dir = paths::dirname(_workspace);
  const std::string base = paths::basename(_workspace);
  for (const auto& name : namesIn(dir))
    for (const char* kind : {".partial-", ".old-", ".link-"})
      if (text::startsWith(name, hidden(base, kind))) unused.push_back({paths::join(dir, name), paths::join(dir, name)});
  return unused;
}

}  // namespace qen
