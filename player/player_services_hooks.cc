#include "player_services_hooks.h"

#include "screens/projects_dialog.h"
#include "services/player_services.h"

namespace qen {

Task<void> PlayerServicesHooks::startServices() {
  auto starting = PlayerServices::instance().start();
  co_await std::move(starting);
}

void PlayerServicesHooks::setUploadOpener(std::function<void(std::string)>) {
  // Joined to the FTP server's hand-off once the server is part of the player.
}

void PlayerServicesHooks::setNoticeHandlers(std::function<void(std::string)>, std::function<void()>) {
  // Joined to the TCP notice listener once it is part of the player.
}

Task<StartScreenReachability> PlayerServicesHooks::reachability() {
  // Until the address ranking and the FTP server are joined: this device only.
  co_return StartScreenReachability{"127.0.0.1", true, false, std::nullopt, false};
}

std::function<Task<Navigator::Result>()> PlayerServicesHooks::projectsDialog(
    Navigator& navigator, std::function<void(const std::string&)> note) {
  return [&navigator, note] { return ProjectsDialog::show(ProjectsDialog::playerServices(navigator, note)); };
}

}  // namespace qen
