#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/task.h"
#include "screens/start_screen_reachability.h"
#include "services/lan/panel_status.h"
#include "widgets/navigator.h"

namespace qen {

// Where the application shell meets the network services and the projects
// dialog. Each hook is one small function, so that the services can be
// joined (or changed) here without touching the boot flow.
class PlayerServicesHooks {
 public:
  // Starts the network services (FTP, discovery, notices, project servers).
  static Task<void> startServices();
  // Finished FTP uploads go to `open` (replacing the services' own hand-off).
  static void setUploadOpener(std::function<void(std::string path)> open);
  // The TCP notice listener's handlers; empty functions clear them.
  // `isCurrentProject` tells whether a file is the project shown (or being
  // opened) right now: a notice for it changes nothing.
  static void setNoticeHandlers(std::function<void(std::string path)> onOpenFile, std::function<void()> onCheckDevice,
                                std::function<bool(const std::string& path)> isCurrentProject = {});
  // What the panel's status file tells (the shown project, the control link); empty clears it.
  static void setStatusFacts(std::function<PanelStatus::Facts()> facts);
  // The device's address and whether the FTP server runs, for the start screen.
  static Task<StartScreenReachability> reachability();
  // The projects dialog on `navigator`: the path of the project to open, or
  // none. `note` shows its short messages at the bottom of the window.
  static std::function<Task<Navigator::Result>()> projectsDialog(Navigator& navigator,
                                                                 std::function<void(const std::string&)> note);
};

}  // namespace qen
