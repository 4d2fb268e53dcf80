/*
 * Finds what ended processes left in the uploads folder and the workspace cache, deletes it and
 * logs the total. Part files go first, inside the exclusive claim on the uploads folder. The
 * workspaces there, then those in the cache, are swept one by one under their own locks, whether
 * or not that claim was won. Both kinds end in removeFound, which adds to the Freed passed down by
 * reference only what was really deleted.
 */
#include "services/project/workspace_leftovers.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include "core/awaitables.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "services/lan/ftp_upload.h"
#include "services/project/workspace_lock.h"
#include "services/project/workspace_site.h"
#include "services/project/workspace_uploads_lock.h"
#include "services/project/workspace_versions.h"

namespace qen {

namespace {

constexpr const char* kWorkspaceEnding = "_workspace";
// Names listed in the log line; the rest are counted.
constexpr size_t kNamesLogged = 12;

// A folder that cannot be opened reads as empty. g_dir_read_name leaves out "." and "..", so
// bytesOf can recurse over the names without looping.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (GDir* d = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(d)) names.emplace_back(name);
    g_dir_close(d);
  }
  return names;
}

// Bytes of the files below `path` (links not followed), bounded in depth.
uint64_t bytesOf(const std::string& path, int depth = 0) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // Folders nested deeper count as 0: only the logged figure falls short, as removal does not
  // depend on it.
  if (depth > 64) return 0;
  uint64_t total = 0;
  for (const auto& name : namesIn(path)) total += bytesOf(paths::join(path, name), depth + 1);
  return total;
}

// Files this process has open: its own uploads and downloads under way.
std::set<std::string> openByThisProcess() {
  std::set<std::string> open;
  for (const auto& fd : namesIn("/proc/self/fd")) {
    gchar* target = g_file_read_link(("/proc/self/fd/" + fd).c_str(), nullptr);
    if (target) open.emplace(target);
    g_free(target);
  }
  return open;
}

// `was` is the path the leftover was found under and `path` where it is now; they differ for a
// version renamed to trash before its deletion. The size is taken first, since nothing is left to
// measure afterwards.
void removeFound(const std::string& folder, const std::string& was, const std::string& path,
                 WorkspaceLeftovers::Freed& freed) {
  uint64_t bytes = bytesOf(path);
  try {
    paths::removeTree(path);
  } catch (const std::exception& e) {
    log::error("[qen-r] leftover not removed: ", e);
    return;
  }
  // With folder "/srv/up", "/srv/up/.a_workspace.v/x1" is listed as ".a_workspace.v/x1"; the + 1
  // skips the slash.
  std::string name = was.size() > folder.size() && paths::isInside(was, folder) ? was.substr(folder.size() + 1) : was;
  freed.names.push_back(std::move(name));
  freed.bytes += bytes;
}

void sweepPartFiles(const std::string& folder, WorkspaceLeftovers::Freed& freed) {
  const auto open = openByThisProcess();
  for (const auto& name : namesIn(folder)) {
    if (!WorkspaceLeftovers::isPartFileName(name)) continue;
    const std::string path = paths::join(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || open.contains(path)) continue;
    removeFound(folder, path, path, freed);
  }
}

// The workspaces that have anything beside them in `folder`: a lock file,
// versions, or what an unfinished unpack, swap or pointer change left.
std::set<std::string> workspacesIn(const std::string& folder) {
  std::set<std::string> found;
  for (const auto& name : namesIn(folder)) {
    if (name.size() < 2 || name[0] != '.') continue;
    std::string workspace;
    // ".show_workspace.lock" has 20 characters, so 14 are taken from index 1: "show_workspace".
    // For a bare ".lock" or ".v" the count wraps to a huge value and substr returns the rest,
    // which the ending test below drops.
    if (text::endsWith(name, ".lock")) workspace = name.substr(1, name.size() - 6);
    else if (text::endsWith(name, ".v")) workspace = name.substr(1, name.size() - 3);
    else
      for (const char* kind : {".partial-", ".old-", ".link-"})
        if (auto at = name.rfind(kind); at != std::string::npos && at > 1) workspace = name.substr(1, at - 1);
    if (text::endsWith(workspace, kWorkspaceEnding)) found.insert(paths::join(folder, workspace));
  }
  return found;
}

void sweepWorkspaces(const std::string& folder, WorkspaceLeftovers::Freed& freed) {
  for (const auto& workspace : workspacesIn(folder)) {
    // Held to the end of this round, so the deletions as well as the search run under the lock and
    // no load can start on the workspace meanwhile.
    auto lock = WorkspaceLock::tryTake(workspace);
    if (!lock) continue;  // being loaded now: its owner is alive
    try {
      for (const auto& unused : WorkspaceVersions(workspace).collectUnused())
        removeFound(folder, unused.was, unused.path, freed);
    } catch (const std::exception& e) {
      // One workspace that fails is logged and the sweep goes on with the next.
      log::error("[qen-r] workspace leftovers not removed: ", e);
    }
  }
}

// With a plain space, as everywhere in the log.
std::string readableBytes(uint64_t bytes) { return text::replaceAll(takeString(g_format_size(bytes)), "\u00a0", " "); }

void logFreed(const WorkspaceLeftovers::Freed& freed) {
  if (freed.names.empty()) return;
  std::string line = "[qen-r] freed " + readableBytes(freed.bytes) + " left by ended processes:";
  for (size_t i = 0; i < freed.names.size() && i < kNamesLogged; ++i)
    line += (i ? ", " : " ") + log::outside(freed.names[i], 200);
  if (freed.names.size() > kNamesLogged) line += " and " + std::to_string(freed.names.size() - kNamesLogged) + " more";
  log::line(line);
}

}  // namespace

bool WorkspaceLeftovers::isPartFileName(const std::string& name) {
  constexpr std::string_view marker = ".part-";
  constexpr size_t suffix = 6;
  // The shortest match is ".a.part-Ab12Cd", 14 characters. Checking the size first also keeps the
  // subtraction below from wrapping.
  if (name.size() < 1 + 1 + marker.size() + suffix || name[0] != '.') return false;
  const size_t at = name.size() - suffix - marker.size();
  if (name.compare(at, marker.size(), marker) != 0) return false;
  for (size_t i = name.size() - suffix; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

WorkspaceLeftovers::Freed WorkspaceLeftovers::sweep(const std::string& uploadsFolder,
                                                    const std::string& workspacesFolder) {
  Freed freed;
  if (paths::isDirectory(uploadsFolder)) {
    // Needed even with no part files to remove: claim also takes this process's shared hold, which
    // stops players started later from sweeping the files it is still writing.
    UploadsFolderLock::claim(uploadsFolder, [&] { sweepPartFiles(uploadsFolder, freed); });
    sweepWorkspaces(uploadsFolder, freed);
  }
  if (!workspacesFolder.empty() && paths::isDirectory(workspacesFolder)) {
    // Collected apart because its names are relative to the cache; they get the full path below,
    // so that the log tells them from those of the uploads folder.
    Freed cached;
    sweepWorkspaces(workspacesFolder, cached);
    for (auto& name : cached.names) freed.names.push_back(paths::join(workspacesFolder, name));
    freed.bytes += cached.bytes;
  }
  logFreed(freed);
  return freed;
}

Task<void> WorkspaceLeftovers::sweepAtStart() {
  const std::string uploads = FtpUpload::uploadDirPath();
  const std::string cached = WorkspaceSite::cacheFolder();
  // The paths are captured by value, so the sweep on the worker refers to nothing in this
  // coroutine's frame.
  auto sweeping = runOnWorker([uploads, cached] { sweep(uploads, cached); });
  co_await sweeping;
}

}  // namespace qen
