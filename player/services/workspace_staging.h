#pragma once

#include <string>

namespace qen {

// A fresh hidden folder ".<workspace name>.partial-XXXXXX" beside a workspace
// that a bundle is unpacked into. It takes the workspace's place in one step
// once everything in it is known to be good; otherwise it is deleted.
// Use it only while holding the workspace's WorkspaceLock.
class WorkspaceStaging {
 public:
  // Throws FolderNotWritableError when the folder refuses it, FileSystemError otherwise.
  explicit WorkspaceStaging(std::string workspace);
  ~WorkspaceStaging();
  WorkspaceStaging(const WorkspaceStaging&) = delete;
  WorkspaceStaging& operator=(const WorkspaceStaging&) = delete;

  const std::string& path() const { return _path; }

  // Puts the staged folder at the workspace path. Whatever was there (a
  // folder, a file, a symbolic link: the link itself, never its target) is
  // moved aside; returns where it now is, for the caller to delete, or ""
  // when there was nothing. The workspace path is never missing on file
  // systems that can exchange two names atomically.
  std::string install();

  // Deletes what interrupted loads left beside `workspace`.
  static void removeLeftovers(const std::string& workspace);

 private:
  std::string _aside(int& error) const;

  std::string _workspace;
  std::string _path;
  bool _installed = false;
};

}  // namespace qen
