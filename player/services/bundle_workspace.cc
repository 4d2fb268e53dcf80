#include "services/bundle_workspace.h"

#include "core/log.h"
#include "core/paths.h"
#include "services/workspace_janitor.h"
#include "services/workspace_site.h"

namespace qen {

BundleWorkspace::BundleWorkspace(const std::string& bundle) : _folder(WorkspaceSite::besideBundle(bundle)) {
  try {
    _claim();
  } catch (const FolderNotWritableError& e) {
    _staging.reset();
    _lock.reset();
    _folder = WorkspaceSite::inCache(bundle);
    log::line("[qen-r] " + paths::dirname(bundle) + " cannot be written (" + e.message() + "); unpacking into " +
              _folder);
    _claim();
  }
}

void BundleWorkspace::_claim() {
  // The deletion of this workspace's previous contents ends first: it must not
  // compete with the clean-up below or with the unpack for the disk.
  WorkspaceJanitor::instance().waitFor(_folder);
  _lock = std::make_unique<WorkspaceLock>(_folder);
  WorkspaceStaging::removeLeftovers(_folder);
  _staging = std::make_unique<WorkspaceStaging>(_folder);
}

void BundleWorkspace::commit() {
  std::string previous = _staging->install();
  if (!previous.empty()) WorkspaceJanitor::instance().remove(_folder, std::move(previous));
}

}  // namespace qen
