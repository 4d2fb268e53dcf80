#include "services/lan/player_services.h"

#include "core/log.h"
#include "services/lan/player_ftp.h"
#include "services/servers/project_server_registry.h"
#include "services/servers/remote_project_controller.h"
#include "services/project/workspace_leftovers.h"

namespace qen {

PlayerServices& PlayerServices::instance() {
  // Never destroyed: the services serve the process to its end.
  static auto* services = new PlayerServices();
  return *services;
}

Task<void> PlayerServices::loadSavedProjectServers() {
  auto loading = ProjectServerRegistry::instance().ensureLoaded();
  co_await std::move(loading);
}

Task<void> PlayerServices::start() {
  if (_started) co_return;
  // What ended processes left in the uploads folder goes, beside the start.
  _housekeeping.spawn(WorkspaceLeftovers::sweepAtStart(), "[qen-r] leftovers: ");
  // Until the application installs its own opener, finished uploads wait in
  // the remote project controller.
  PlayerFtp::setOnProjectUploaded([](const std::string& path) { RemoteProjectController::instance().requestOpen(path); });

  auto ftp = PlayerFtp::start();  // reports its own failure
  co_await std::move(ftp);

  try {
    auto udp = _udpDiscovery.start();
    co_await std::move(udp);
  } catch (const std::exception& e) {
    log::error("[UDP] start failed: ", e);
  }

  try {
    auto notify = _notifyTcp.start();
    co_await std::move(notify);
  } catch (const std::exception& e) {
    log::error("[TCP] start failed: ", e);
  }

  if (loadProjectServers) {
    try {
      auto loading = loadProjectServers();
      co_await std::move(loading);
    } catch (const std::exception& e) {
      log::error("[TCP client] registry load failed: ", e);
    }
  }
  _started = true;
}

}  // namespace qen
