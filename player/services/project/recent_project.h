#pragma once

#include <optional>
#include <string>

#include "core/preferences.h"

namespace qen {

// The last project that opened successfully (preference "last_project_path"),
// reopened at the next start. A path that is not UTF-8 is kept as a file://
// URI (Preferences::setPath), so that it reads back byte for byte.
class RecentProject {
 public:
  static constexpr const char* preferenceKey = "last_project_path";
  // Longest stored path that is believed.
  static constexpr size_t maxPathBytes = 4096;

  // The stored path, trimmed, when it still names an existing project file;
  // an unusable stored value is left in place.
  static std::optional<std::string> storedPath(Preferences& store = Preferences::instance());
  // Stores `path` (as given) when it is a project file name. False when it
  // was not stored (not a project file name, or the store failed: what was
  // stored before then stays).
  static bool save(const std::string& path, Preferences& store = Preferences::instance());
  // Forgets the stored path when it is exactly `path`.
  static void clearIfSame(const std::string& path, Preferences& store = Preferences::instance());
};

}  // namespace qen
