/*
 * Remembers one project path in the preferences and checks it again on reading, since the file may
 * have gone meanwhile.
 */
#include "services/recent_project.h"

#include "core/paths.h"
#include "core/text.h"
#include "services/project_loader.h"

namespace qen {

std::optional<std::string> RecentProject::storedPath(Preferences& store) {
  auto stored = store.getString(preferenceKey);
  if (!stored || stored->empty() || stored->size() > maxPathBytes) return std::nullopt;
  std::string path = text::trim(*stored);
  if (path.empty() || !paths::isRegularFile(path) || !ProjectLoader::isPlayerProjectFile(path)) return std::nullopt;
  return path;
}

void RecentProject::save(const std::string& path, Preferences& store) {
  // Another kind of path leaves the earlier entry in place.
  if (ProjectLoader::isPlayerProjectFile(path)) store.setString(preferenceKey, path);
}

void RecentProject::clearIfSame(const std::string& path, Preferences& store) {
  // An unset preference equals no path, so nothing is removed then.
  if (store.getString(preferenceKey) == path) store.remove(preferenceKey);
}

}  // namespace qen
