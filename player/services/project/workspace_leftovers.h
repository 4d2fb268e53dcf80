#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/task.h"

namespace qen {

// What killed or crashed processes leave behind and nothing else removes:
// the hidden part files of FTP uploads and SFTP downloads (".NAME.part-XXXXXX"
// in the uploads folder), unfinished unpacks and swaps of workspaces, and
// workspace versions that no process holds any more.
//
// Whose a leftover is, is told by locks that a live process holds and that
// go with it when it ends: a part file is removed only when no other player
// holds the uploads folder (UploadsFolderLock) and this process does not have
// the file open; a workspace's leftovers only under its workspace lock, taken
// without waiting (a workspace being loaded is left alone), and never a
// version that some process holds (WorkspaceHold).
class WorkspaceLeftovers {
 public:
  struct Freed {
    std::vector<std::string> names;  // as found, relative to the folder swept
    uint64_t bytes = 0;
  };

  // Sweeps the uploads folder (part files and workspaces) and a folder of
  // workspaces only (the player's cache); logs one line naming what was
  // freed, if anything. Blocking: run it on a worker.
  static Freed sweep(const std::string& uploadsFolder, const std::string& workspacesFolder);

  // The player's start: sweeps its uploads folder and its cache of
  // workspaces on a worker thread.
  static Task<void> sweepAtStart();

  // Whether `name` is that of a part file (".NAME.part-XXXXXX").
  static bool isPartFileName(const std::string& name);
};

}  // namespace qen
