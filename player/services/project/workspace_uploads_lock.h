#pragma once

#include <string>

#include "core/paths.h"

namespace qen {

// Marks the uploads folder as used by a running player: a shared flock on
// ".qen-r-uploads.lock" in it, held until the process ends (a crash lets go
// of it too). A player that finds nobody else holding it knows that the part
// files there were left by processes that have ended.
class UploadsFolderLock {
 public:
  // Runs `whileAlone` if no other process holds `folder`, with every other
  // player kept from holding it meanwhile; then holds the folder for the rest
  // of this process either way. Returns whether `whileAlone` ran. Blocking.
  template <class F>
  static bool claim(const std::string& folder, F whileAlone) {
    paths::UniqueFd alone = _openAlone(folder);
    const bool ran = static_cast<bool>(alone);
    if (ran) whileAlone();
    _keepShared(folder, std::move(alone));
    return ran;
  }

  static std::string lockFileOf(const std::string& folder);

 private:
  // The lock file, locked exclusively; none when another process holds it.
  static paths::UniqueFd _openAlone(const std::string& folder);
  // Turns `alone` (or, when none, a new descriptor) into this process's shared hold.
  static void _keepShared(const std::string& folder, paths::UniqueFd alone);
};

}  // namespace qen
