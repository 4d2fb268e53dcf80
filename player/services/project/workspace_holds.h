#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "services/project/workspace_hold.h"

namespace qen {

// The holds of this process on workspace versions. A loaded project reads
// its files for as long as it is shown, and the one shown before it may
// still be drawn until the new one replaces it: so the versions of the last
// two loads of each workspace stay held, for the last few workspaces used.
class WorkspaceHolds {
 public:
  static constexpr size_t loadsKept = 2;
  static constexpr size_t workspacesKept = 16;

  // The process's holds (never destroyed: they end with the process).
  static WorkspaceHolds& instance();

  // Holds `version` of `workspace` as its newest load; an older hold of that
  // workspace beyond the ones kept is let go.
  void keep(const std::string& workspace, const std::string& version);
  // Whether this process holds `version`.
  bool holds(const std::string& version) const;

 private:
  struct Workspace {
    std::string path;
    std::deque<std::shared_ptr<WorkspaceHold>> loads;  // newest first
  };
  mutable std::mutex _mutex;
  std::deque<Workspace> _workspaces;  // most recently used first
};

}  // namespace qen
