/*
 * Connects the application's callbacks to the network services: finished uploads, notices from
 * other devices, status facts and the start screen's reachability. The handlers are stored in the
 * services themselves, so a later call replaces the earlier handler, and an empty function puts
 * back the behaviour without the application.
 */
#include "player_services_hooks.h"

#include "screens/projects_dialog.h"
#include "services/lan/network_utils.h"
#include "services/lan/player_ftp.h"
#include "services/lan/player_services.h"
#include "services/servers/remote_project_controller.h"

namespace qen {

namespace {

// The handlers are parameters, so each call keeps its own copy in its frame
// even when the listener's handler is replaced meanwhile.
Task<void> openNotified(std::function<void(std::string)> open, std::string path) {
  open(std::move(path));
  co_return;
}

Task<void> checkDeviceNotified(std::function<void()> check) {
  check();
  co_return;
}

}  // namespace

Task<void> PlayerServicesHooks::startServices() {
  auto starting = PlayerServices::instance().start();
  co_await std::move(starting);
}

void PlayerServicesHooks::setUploadOpener(std::function<void(std::string)> open) {
  if (!open) {
    // Without the application, finished uploads wait in the remote project controller.
    PlayerFtp::setOnProjectUploaded([](const std::string& path) { RemoteProjectController::instance().requestOpen(path); });
    return;
  }
  // The callback is captured by copy, so it stays valid after this call returns.
  PlayerFtp::setOnProjectUploaded([open](const std::string& path) { open(path); });
}

void PlayerServicesHooks::setNoticeHandlers(std::function<void(std::string)> onOpenFile,
                                            std::function<void()> onCheckDevice,
                                            std::function<bool(const std::string&)> isCurrentProject) {
  ProjectNotifyTcp& notify = PlayerServices::instance().notifyTcp();
  // An empty handler has to stay null here: wrapped in a lambda it would look set, and calling it
  // would throw std::bad_function_call.
  notify.onOpenFile = nullptr;
  if (onOpenFile)
    notify.onOpenFile = [onOpenFile](std::string path) { return openNotified(onOpenFile, std::move(path)); };
  notify.onCheckDevice = nullptr;
  if (onCheckDevice) notify.onCheckDevice = [onCheckDevice] { return checkDeviceNotified(onCheckDevice); };
  notify.isCurrentProject = std::move(isCurrentProject);
}

void PlayerServicesHooks::setStatusFacts(std::function<PanelStatus::Facts()> facts) {
  if (!facts) {
    PlayerFtp::setStatusFacts({});
    return;
  }
  // A pusher sends its notice where the panel says it listens.
  PlayerFtp::setStatusFacts([facts = std::move(facts)] {
    PanelStatus::Facts told = facts();
    // Read at each query and written over whatever the facts held, so the port is the one reported
    // at that moment.
    told.noticePort = PlayerServices::instance().notifyTcp().port();
    return told;
  });
}

// The FTP state is read after the network query completes, so it is current when the result is
// built.
Task<StartScreenReachability> PlayerServicesHooks::reachability() {
  auto asking = NetworkUtils::deviceNetworkInfo();
  DeviceNetworkInfo info = co_await std::move(asking);
  co_return StartScreenReachability{info.primaryIp, info.lanIps.empty(), info.isEmulator, info.hint,
                                    PlayerFtp::isRunning(), PlayerFtp::port()};
}

// The navigator is held by reference and must outlive the returned function; the note callback is
// copied.
std::function<Task<Navigator::Result>()> PlayerServicesHooks::projectsDialog(
    Navigator& navigator, std::function<void(const std::string&)> note) {
  return [&navigator, note] { return ProjectsDialog::show(ProjectsDialog::playerServices(navigator, note)); };
}

}  // namespace qen
