#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "services/servers/device_project_selection.h"
#include "services/servers/project_server_registry.h"
#include "services/servers/project_server_tcp_client.h"

namespace qen {

class Preferences;

// Keeps the device's chosen project up to date: whenever a saved server sends
// its list, the chosen project's digest there is compared with the device's
// copy; a changed project is downloaded, recorded as the selection and handed
// to the opener after the next frame.
class DeviceProjectSync {
 public:
  using CredentialsLookup = std::function<std::optional<SavedProjectServer>(const std::string& host)>;
  using OpenHandler = std::function<void(const std::string& path)>;

  // Only the last list a host sends within this time is looked at.
  static constexpr unsigned debounceMs = 350;

  // The player's sync: the user's preferences, credentials from
  // ProjectServerRegistry::instance(), downloads opened through
  // RemoteProjectController::instance().
  static DeviceProjectSync& instance();

  DeviceProjectSync(Preferences& preferences, CredentialsLookup credentials);
  ~DeviceProjectSync();
  DeviceProjectSync(const DeviceProjectSync&) = delete;
  DeviceProjectSync& operator=(const DeviceProjectSync&) = delete;

  // Called for every list a saved server sends, with the saved host.
  void scheduleOnProjectsList(const std::string& host, std::vector<ServerProjectInfo> list);

  // Where downloaded projects go to be opened, after the next frame. Without
  // one, a download is only logged.
  void setOpenHandler(OpenHandler handler) { _openHandler = std::move(handler); }

  bool inProgress(const std::string& host) const { return _hostsInProgress.contains(host); }
  bool listPending(const std::string& host) const { return _listTimers.contains(host); }
  // No list waiting and no check or download running.
  bool idle() const { return _listTimers.empty() && _scope.activeCount() == 0; }

 private:
  struct PendingList;
  static gboolean _onListTimer(gpointer data);
  Task<void> _onProjectsList(std::string host, std::vector<ServerProjectInfo> list);
  Task<void> _download(DeviceProjectSelection selection, std::string host, ServerProjectInfo entry,
                       std::string name, std::optional<std::string> localMd5);
  void _saveExpectedMd5(const DeviceProjectSelection& selection, const std::string& host,
                        const ServerProjectInfo& entry);

  Preferences& _preferences;
  CredentialsLookup _credentials;
  OpenHandler _openHandler;
  std::set<std::string> _hostsInProgress;
  std::map<std::string, SourceId> _listTimers;
  TaskScope _scope;
};

}  // namespace qen
