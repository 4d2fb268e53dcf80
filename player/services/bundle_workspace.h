#pragma once

#include <memory>
#include <string>

#include "services/workspace_lock.h"
#include "services/workspace_staging.h"

namespace qen {

// The workspace of one bundle, held for one load: locked against every other
// load (in any process), cleared of leftovers, with a fresh staging folder.
// The staged copy replaces the workspace only through commit(); a load that
// fails leaves the workspace as it was. Blocking: use it on a worker thread.
class BundleWorkspace {
 public:
  // Beside the bundle, or in the player's cache when the bundle's folder
  // refuses writes (read-only media); the choice is logged.
  explicit BundleWorkspace(const std::string& bundle);

  // Where the workspace is once committed (the project folder).
  const std::string& folder() const { return _folder; }
  // Where the bundle is unpacked meanwhile.
  const std::string& staging() const { return _staging->path(); }

  // Swaps the staged folder in; the previous workspace is deleted in the background.
  void commit();

 private:
  void _claim();

  std::string _folder;
  std::unique_ptr<WorkspaceLock> _lock;  // declared first: released last
  std::unique_ptr<WorkspaceStaging> _staging;
};

}  // namespace qen
