/*
 * Keeps one path in the preferences; a stored value is checked for size, decoding, existence and
 * file extension before it is returned.
 */
#include "services/project/recent_project.h"

#include "core/paths.h"
#include "core/text.h"
#include "services/project/project_loader.h"

namespace qen {

namespace {
// A path escaped as a URI takes at most three characters a byte.
constexpr size_t maxStoredBytes = 3 * RecentProject::maxPathBytes + 16;
}  // namespace

std::optional<std::string> RecentProject::storedPath(Preferences& store) {
  auto stored = store.getString(preferenceKey);
  // Bounds the encoded text before decoding: 3 * 4096 + 16 = 12304 bytes. The decoded path is then
  // held to 4096.
  if (!stored || stored->empty() || stored->size() > maxStoredBytes) return std::nullopt;
  auto decoded = Preferences::pathOfText(text::trim(*stored));
  if (!decoded || decoded->size() > maxPathBytes) return std::nullopt;
  std::string path = text::trim(*decoded);
  if (path.empty() || !paths::isRegularFile(path) || !ProjectLoader::isPlayerProjectFile(path)) return std::nullopt;
  return path;
}

bool RecentProject::save(const std::string& path, Preferences& store) {
  if (!ProjectLoader::isPlayerProjectFile(path)) return false;
  return store.setPath(preferenceKey, path);
}

void RecentProject::clearIfSame(const std::string& path, Preferences& store) {
  // Compares exact text: another spelling of the same file leaves the entry alone.
  if (store.getPath(preferenceKey) == path) store.remove(preferenceKey);
}

}  // namespace qen
