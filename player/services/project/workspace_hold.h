#pragma once

#include <string>

#include "core/paths.h"

namespace qen {

// A loaded project's claim on the version folder its files are in: a shared
// flock on the folder itself, for as long as the hold lives. A version is
// deleted only when no process holds it; the lock goes with the open folder,
// so a process that ends (or crashes) lets go of it.
class WorkspaceHold {
 public:
  // Throws FileSystemError when the folder cannot be opened.
  explicit WorkspaceHold(std::string version);

  const std::string& version() const { return _version; }

  // Whether any process (this one too) holds `version`; false when it is gone.
  // Never waits. Where the file system has no locks, nobody counts as holding.
  static bool isHeld(const std::string& version);

 private:
  std::string _version;
  paths::UniqueFd _folder;
};

}  // namespace qen
