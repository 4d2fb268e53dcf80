#pragma once

#include <string>

#include "core/error.h"

namespace qen {

// A folder that refuses to be written to (read-only media, no permission).
class FolderNotWritableError : public FileSystemError {
 public:
  using FileSystemError::FileSystemError;
};

// Where a bundle's workspace lives.
class WorkspaceSite {
 public:
  // <dir>/<stem>_workspace, beside the bundle.
  static std::string besideBundle(const std::string& bundle);
  // For a bundle whose folder cannot be written: a workspace in the player's
  // cache folder, named after the bundle's full path so that bundles of one
  // name in different folders keep apart (the folder above it is created).
  static std::string inCache(const std::string& bundle);
  // The folder of those workspaces (not created here).
  static std::string cacheFolder();
  // Whether a failed write into a folder means the folder refuses writes.
  static bool refusesWrites(int error);
};

}  // namespace qen
