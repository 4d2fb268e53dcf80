#pragma once

#include <string>
#include <vector>

#include "core/task.h"

namespace qen {

// One project file delivered to the device.
struct LocalProjectFile {
  std::string path;  // full path
  std::string name;  // its file name as shown: bytes that are not UTF-8 become U+FFFD
  bool operator==(const LocalProjectFile&) const = default;
};

// The project files in the uploads folder (where FTP uploads and server
// downloads land): listed for the projects dialog, deleted on request.
class LocalProjects {
 public:
  // The project files directly in the uploads folder, by file name in lower
  // case; empty when the folder does not exist. Listing errors reach the caller.
  static Task<std::vector<LocalProjectFile>> list();
  // Deletes one project file inside the uploads folder (at any depth); true
  // when a file was deleted. A workspace beside it stays.
  static Task<bool> remove(std::string path);

  // The same on a given folder, blocking (worker threads, tests).
  static std::vector<LocalProjectFile> listFolder(const std::string& folder);
  static bool removeInside(const std::string& root, const std::string& path);

  // False when equal; true when `path` lies anywhere below `root`.
  static bool _pathIsInside(const std::string& root, const std::string& path);
};

}  // namespace qen
