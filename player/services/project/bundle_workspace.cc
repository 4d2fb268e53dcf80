#include "services/project/bundle_workspace.h"

#include "core/log.h"
#include "core/paths.h"
#include "services/project/workspace_holds.h"
#include "services/project/workspace_janitor.h"
#include "services/project/workspace_site.h"

namespace qen {

BundleWorkspace::BundleWorkspace(const std::string& bundle) : _bundle(bundle) {
  try {
    _claim(WorkspaceSite::besideBundle(bundle));
  } catch (const FolderNotWritableError& e) {
    _versions.reset();
    _lock.reset();
    std::string cached = WorkspaceSite::inCache(bundle);
    log::line("[qen-r] " + paths::dirname(bundle) + " cannot be written (" + e.message() + "); unpacking into " +
              cached);
    _claim(cached);
  }
}

BundleWorkspace::~BundleWorkspace() = default;

void BundleWorkspace::_claim(const std::string& workspace) {
  _lock = std::make_unique<WorkspaceLock>(workspace);
  _versions = std::make_unique<WorkspaceVersions>(workspace);
  _versions->create();
  // What no load uses any more goes first, and so does what this process is
  // still deleting of this workspace: an unpack must find the disk's room.
  _removeUnused();
  WorkspaceJanitor::instance().waitFor(workspace);
}

std::optional<BundleStamp> BundleWorkspace::reuse() {
  auto now = BundleStamp::ofBundle(_bundle);
  if (!now) return std::nullopt;  // the unpack will say what is wrong with it
  auto id = _versions->matching(*now);
  if (!id) return std::nullopt;
  auto stamp = BundleStamp::read(_versions->stampOf(*id));
  if (!stamp) return std::nullopt;
  _use(*id);
  return stamp;
}

void BundleWorkspace::beginUnpack() {
  _staging = std::make_unique<WorkspaceStaging>(*_versions);
  _folder = _staging->versionPath();
}

void BundleWorkspace::commit(const BundleStamp& stamp) {
  // The stamp goes first: a version without one is never used again.
  if (stamp.valid()) stamp.write(_versions->stampOf(_staging->id()));
  _staging->install();
  _use(_staging->id());
  _removeUnused();
}

void BundleWorkspace::_use(const std::string& id) {
  _folder = _versions->pathOf(id);
  WorkspaceHolds::instance().keep(workspace(), _folder);
  std::string replaced = _versions->point(id);
  if (!replaced.empty()) WorkspaceJanitor::instance().remove(workspace(), std::move(replaced));
}

void BundleWorkspace::_removeUnused() {
  for (auto& unused : _versions->collectUnused()) WorkspaceJanitor::instance().remove(workspace(), std::move(unused.path));
}

}  // namespace qen
