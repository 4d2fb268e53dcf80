#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/project/bundle_stamp.h"

namespace qen {

// The versions of one workspace. Each unpack makes a new folder
// ".<workspace name>.v/<id>" that is never changed afterwards, with its stamp
// "<id>.stamp" beside it; the workspace path itself is a symbolic link to the
// version loaded last, so that it always shows a whole project. A version is
// removed once it is neither the current one nor held by any process
// (WorkspaceHold). Use it only while holding the workspace's WorkspaceLock.
class WorkspaceVersions {
 public:
  // What cleaning up moved aside: where it was, and where it is now, for the
  // caller to delete.
  struct Unused {
    std::string was;
    std::string path;
  };

  explicit WorkspaceVersions(std::string workspace);

  const std::string& workspace() const { return _workspace; }
  // ".<workspace name>.v" beside the workspace; created when missing.
  const std::string& folder() const { return _folder; }
  void create() const;
  std::string pathOf(const std::string& id) const;
  std::string stampOf(const std::string& id) const;
  // The prefix of unpacks under way in the versions folder.
  static constexpr const char* stagingPrefix = ".partial-";

  // The version the workspace path points at, if it points at one.
  std::optional<std::string> current() const;
  // A version made from what `source` describes whose files are as they were
  // written (the current one first).
  std::optional<std::string> matching(const BundleStamp& source) const;

  // Makes the workspace path point at version `id`. What stood there (a
  // folder an older player unpacked, a file, a link: never a link's target)
  // is moved aside; returns where it now is, or "" when nothing was moved.
  // Where the file system has no symbolic links the path is left as it is.
  std::string point(const std::string& id);

  // Moves aside what no load uses: versions neither current nor held,
  // stamps without a version, unpacks and pointer changes that never
  // finished (a process that held the workspace lock for them has ended).
  std::vector<Unused> collectUnused() const;

  // Whether `name`, met beside workspaces, belongs to the versions of the
  // workspace named `workspaceName`.
  static bool isVersionsFolderOf(const std::string& name, const std::string& workspaceName);

 private:
  std::vector<std::string> _ids() const;
  std::string _linkTarget(const std::string& id) const;
  std::string _aside(const std::string& kind) const;

  std::string _workspace;
  std::string _folder;
};

}  // namespace qen
