#pragma once

#include <memory>
#include <optional>
#include <string>

#include "services/project/bundle_stamp.h"
#include "services/project/workspace_lock.h"
#include "services/project/workspace_staging.h"
#include "services/project/workspace_versions.h"

namespace qen {

// The workspace of one bundle, for one load: locked against every other load
// (in any process) while the load picks or makes its version, and cleared of
// what no load uses any more. The version a load ends with is held for this
// process (WorkspaceHolds), so its files stay as they are while the loaded
// project uses them, whatever later loads do. Blocking: use it on a worker.
class BundleWorkspace {
 public:
  // Beside the bundle, or in the player's cache when the bundle's folder
  // refuses writes (read-only media); the choice is logged.
  explicit BundleWorkspace(const std::string& bundle);
  ~BundleWorkspace();
  BundleWorkspace(const BundleWorkspace&) = delete;
  BundleWorkspace& operator=(const BundleWorkspace&) = delete;

  // The workspace path (a link to the version loaded last).
  const std::string& workspace() const { return _versions->workspace(); }

  // A version unpacked from the bundle as it is now, with its files as they
  // were written: it becomes this load's folder (held, and made current)
  // instead of a new unpack. Its stamp says how many entries it came from.
  std::optional<BundleStamp> reuse();

  // Starts a new version: a staging folder to unpack into.
  void beginUnpack();
  // Where the bundle is unpacked meanwhile.
  const std::string& staging() const { return _staging->path(); }

  // This load's project folder: the version reused, or the one being made.
  const std::string& folder() const { return _folder; }

  // Makes the staged folder a version (stamped when `stamp` is valid), holds
  // it and makes it current; what no load uses any more is deleted in the
  // background.
  void commit(const BundleStamp& stamp);

 private:
  void _claim(const std::string& workspace);
  void _use(const std::string& id);
  void _removeUnused();

  std::string _bundle;
  std::unique_ptr<WorkspaceLock> _lock;  // declared first: released last
  std::unique_ptr<WorkspaceVersions> _versions;
  std::unique_ptr<WorkspaceStaging> _staging;
  std::string _folder;
};

}  // namespace qen
