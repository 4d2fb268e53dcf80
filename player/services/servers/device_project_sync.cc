/*
 * Reacts to project lists from saved servers by bringing the device's chosen project up to the
 * digest listed there. A list first waits in a timer per host; when that fires, a check compares
 * the stored selection, and if need be the file itself, with the server's entry. A difference
 * leads to a download, then to a saved selection, then to the open handler after the next frame.
 * The set of hosts in progress keeps a second download from the same host from starting meanwhile.
 * Timers and coroutines both belong to the object and end with it.
 */
#include "services/servers/device_project_sync.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "core/text.h"
#include "services/servers/device_project_store.h"
#include "services/lan/ftp_upload.h"
#include "services/project/project_file_md5.h"
#include "services/servers/project_sftp_download.h"
#include "services/servers/remote_project_controller.h"
#include "services/platform/ui_dispatch.h"

namespace qen {

namespace {

bool sameDigest(const std::string& a, const std::string& b) { return text::toLower(a) == text::toLower(b); }

}  // namespace

// The latest list of one host, waiting out the debounce. Owned by its timer.
struct DeviceProjectSync::PendingList {
  // A plain pointer is enough: the owner's destructor clears the timers that hold these records.
  DeviceProjectSync* owner;
  std::string host;
  std::vector<ServerProjectInfo> list;
};

DeviceProjectSync& DeviceProjectSync::instance() {
  // The nested static is made and given its open handler within one initialization, so no caller
  // can get it before the handler is set. The registry is looked up when credentials are needed,
  // not here, because the registry's own list handler refers back to this instance.
  static DeviceProjectSync& sync = []() -> DeviceProjectSync& {
    static DeviceProjectSync made(Preferences::instance(), [](const std::string& host) {
      return ProjectServerRegistry::instance().configFor(host);
    });
    made.setOpenHandler([](const std::string& path) { RemoteProjectController::instance().requestOpen(path); });
    return made;
  }();
  return sync;
}

DeviceProjectSync::DeviceProjectSync(Preferences& preferences, CredentialsLookup credentials)
    : _preferences(preferences), _credentials(std::move(credentials)) {}

DeviceProjectSync::~DeviceProjectSync() {
  _listTimers.clear();  // before the scope: no timer may start a check now
}

// Each new list restarts the wait. Lists at 0, 200 and 300 ms lead to one check at about 650 ms,
// with the third list.
void DeviceProjectSync::scheduleOnProjectsList(const std::string& host, std::vector<ServerProjectInfo> list) {
  auto* pending = new PendingList{this, host, std::move(list)};
  // Replacing the host's timer removes the earlier one with its list.
  _listTimers[host] = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, debounceMs, &DeviceProjectSync::_onListTimer, pending,
      [](gpointer data) { delete static_cast<PendingList*>(data); }));
}

// Runs when a host has been quiet for the debounce time. The record is freed by GLib after the
// return, so the coroutine gets its own host and list.
gboolean DeviceProjectSync::_onListTimer(gpointer data) {
  auto* pending = static_cast<PendingList*>(data);
  DeviceProjectSync* self = pending->owner;
  if (auto it = self->_listTimers.find(pending->host); it != self->_listTimers.end()) {
    // Returning G_SOURCE_REMOVE already ends the source. The id is let go first so that erasing
    // the entry does not remove it a second time.
    it->second.release();
    self->_listTimers.erase(it);
  }
  self->_scope.spawn(self->_onProjectsList(pending->host, std::move(pending->list)),
                     "[device-sync] check failed on " + pending->host + ": ");
  return G_SOURCE_REMOVE;
}

Task<void> DeviceProjectSync::_onProjectsList(std::string host, std::vector<ServerProjectInfo> list) {
  // A list that comes during a download from this host is dropped, not queued.
  if (_hostsInProgress.contains(host)) co_return;
  // Read anew for each check, so a choice changed during the debounce counts.
  auto selection = DeviceProjectStore::load(_preferences);
  if (!selection) co_return;
  auto name = selection->displayName();
  if (!name || name->empty()) co_return;
  // A server selection follows its own server only; a local one every server.
  if (!selection->isLocal && selection->serverHost != host) co_return;
  auto found = std::find_if(list.begin(), list.end(), [&](const ServerProjectInfo& e) { return e.project == *name; });
  // A chosen project that the server does not list leaves the device's copy alone.
  if (found == list.end()) co_return;
  const ServerProjectInfo entry = *found;
  const std::string& remote = entry.md5;

  // The recorded digest settles it without reading the file. A local selection is loaded without
  // one and so goes on to the hashing below.
  if (!remote.empty() && selection->expectedMd5 && sameDigest(*selection->expectedMd5, remote)) {
    log::line("[device-sync] " + log::outside(*name) + " already at remote md5 on " + host);
    co_return;
  }
  // A local selection is compared at its own path, a server selection at the place in the uploads
  // folder where its download was stored.
  std::string localPath = selection->isLocal && selection->localPath && !selection->localPath->empty()
                              ? *selection->localPath
                              : paths::join(FtpUpload::uploadDirPath(), *name);
  auto localMd5 = co_await ProjectFileMd5::hexOfPath(localPath);
  if (_hostsInProgress.contains(host)) co_return;  // another check of this host got there while hashing
  // An entry without a digest can match nothing, so it goes on to a download without a checksum
  // test.
  if (!remote.empty() && localMd5 && sameDigest(*localMd5, remote)) {
    log::line("[device-sync] " + log::outside(*name) + " up to date on " + host);
    // Recording the digest lets the next check of a server selection stop before hashing.
    _saveExpectedMd5(*selection, host, entry);
    co_return;
  }
  co_await _download(*selection, host, entry, *name, localMd5);
}

Task<void> DeviceProjectSync::_download(DeviceProjectSelection selection, std::string host, ServerProjectInfo entry,
                                        std::string name, std::optional<std::string> localMd5) {
  // A missing lookup function is treated like a host without credentials.
  auto credentials = _credentials ? _credentials(host) : std::nullopt;
  if (!credentials) {
    log::line("[device-sync] no credentials for " + host);
    co_return;
  }
  // Marked after the credentials check, so that the early return above leaves no mark behind. The
  // erase at the end is reached after success and after a caught failure alike.
  _hostsInProgress.insert(host);
  const std::string& remote = entry.md5;
  log::line("[device-sync] updating " + log::outside(name) + " from " + host + " (local=" + localMd5.value_or("missing") +
            ", remote=" + log::outside(remote) + ")");
  try {
    auto download = ProjectSftpDownload::downloadProject(host, credentials->login, credentials->password,
                                                         entry.project,
                                                         remote.empty() ? std::nullopt : std::optional(remote));
    std::string path = co_await std::move(download);
    // A local selection moves to the downloaded file in the uploads folder, which may differ from
    // the path it had. A server selection records the digest just fetched.
    auto updated = selection.isLocal ? DeviceProjectSelection::local(path)
                                     : DeviceProjectSelection::server(host, entry.project, remote);
    // Saved before the project is opened: if this throws, the opener is not called and the stored
    // selection is still the old one.
    DeviceProjectStore::save(updated, _preferences);
    // Holds copies of the handler and the path instead of this object, which may be gone by the
    // next frame.
    UiDispatch::afterFrame([opener = _openHandler, path] {
      if (opener)
        opener(path);
      else
        log::line("[device-sync] downloaded " + log::outside(path) + ", but no opener is installed");
    });
  } catch (const std::exception& e) {
    // Caught here so that the mark below is taken away and the next list can try again.
    log::error("[device-sync] failed for " + log::outside(name) + " on " + host + ": ", e);
  }
  _hostsInProgress.erase(host);
}

void DeviceProjectSync::_saveExpectedMd5(const DeviceProjectSelection& selection, const std::string& host,
                                         const ServerProjectInfo& entry) {
  if (entry.md5.empty()) return;
  // Spares a write to the preferences when the digest is already recorded.
  if (selection.expectedMd5 && sameDigest(*selection.expectedMd5, entry.md5)) return;
  auto updated = selection.isLocal ? DeviceProjectSelection::local(selection.localPath.value_or(""), entry.md5)
                                   : DeviceProjectSelection::server(host, entry.project, entry.md5);
  DeviceProjectStore::save(updated, _preferences);
}

}  // namespace qen
