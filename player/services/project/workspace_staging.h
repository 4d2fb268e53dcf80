#pragma once

#include <string>

namespace qen {

class WorkspaceVersions;

// A fresh hidden folder ".partial-XXXXXX" in a workspace's versions folder
// that a bundle is unpacked into. Once everything in it is known to be good
// it becomes the version "XXXXXX" in one step; otherwise it is deleted.
// Use it only while holding the workspace's WorkspaceLock.
class WorkspaceStaging {
 public:
  // Throws FolderNotWritableError when the folder refuses it, FileSystemError otherwise.
  explicit WorkspaceStaging(const WorkspaceVersions& versions);
  ~WorkspaceStaging();
  WorkspaceStaging(const WorkspaceStaging&) = delete;
  WorkspaceStaging& operator=(const WorkspaceStaging&) = delete;

  const std::string& path() const { return _path; }
  // The version it becomes, and where that will be.
  const std::string& id() const { return _id; }
  const std::string& versionPath() const { return _versionPath; }

  // Renames the staged folder to its version.
  void install();

 private:
  std::string _path;
  std::string _id;
  std::string _versionPath;
  bool _installed = false;
};

}  // namespace qen
