/*
 * Two newest-first lists under one mutex, the workspaces and the loads of each: a hold ends when
 * it drops off the back of its list, or with its whole workspace.
 */
#include "services/project/workspace_holds.h"

#include <algorithm>

namespace qen {

WorkspaceHolds& WorkspaceHolds::instance() {
  static auto* holds = new WorkspaceHolds;
  return *holds;
}

void WorkspaceHolds::keep(const std::string& workspace, const std::string& version) {
  std::lock_guard lock(_mutex);
  auto it = std::find_if(_workspaces.begin(), _workspaces.end(), [&](const Workspace& w) { return w.path == workspace; });
  Workspace entry{workspace, {}};
  if (it != _workspaces.end()) {
    entry = std::move(*it);
    _workspaces.erase(it);
  }
  auto same = std::find_if(entry.loads.begin(), entry.loads.end(),
                           [&](const auto& hold) { return hold->version() == version; });
  std::shared_ptr<WorkspaceHold> hold;
  // Reusing the open hold leaves no moment when the version is unlocked. With loads {B, A},
  // keeping A again gives {A, B} and lets nothing go, where a new C would give {C, B} and release
  // A.
  if (same != entry.loads.end()) {
    hold = *same;
    entry.loads.erase(same);
  } else {
    hold = std::make_shared<WorkspaceHold>(version);
  }
  entry.loads.push_front(std::move(hold));
  while (entry.loads.size() > loadsKept) entry.loads.pop_back();
  _workspaces.push_front(std::move(entry));
  while (_workspaces.size() > workspacesKept) _workspaces.pop_back();
}

bool WorkspaceHolds::holds(const std::string& version) const {
  std::lock_guard lock(_mutex);
  for (const auto& w : _workspaces)
    for (const auto& hold : w.loads)
      if (hold->version() == version) return true;
  return false;
}

}  // namespace qen
