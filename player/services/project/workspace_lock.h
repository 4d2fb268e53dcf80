#pragma once

#include <memory>
#include <string>

#include "core/paths.h"

namespace qen {

// Holds a workspace for one load, against other loads in this process and in
// other processes: an exclusive flock on the file ".<workspace name>.lock"
// beside it. The lock goes with the open file, so a crashed holder frees it.
// The lock file itself stays: deleting it would let two loads hold two files.
class WorkspaceLock {
 public:
  // Blocks until the lock is held: call it on a worker thread. Throws
  // FolderNotWritableError when the folder refuses the lock file,
  // FileSystemError for other failures.
  explicit WorkspaceLock(const std::string& workspace);
  // The lock when nobody holds it now; none when a load elsewhere holds it
  // (or the lock file cannot be made). Never waits.
  static std::unique_ptr<WorkspaceLock> tryTake(const std::string& workspace);

  static std::string lockFileOf(const std::string& workspace);

 private:
  WorkspaceLock() = default;
  paths::UniqueFd _file;
};

}  // namespace qen
