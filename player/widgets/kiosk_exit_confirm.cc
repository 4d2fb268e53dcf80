#include "widgets/kiosk_exit_confirm.h"

#include "services/platform/i18n.h"
#include "services/platform/kiosk_mode.h"
#include "widgets/alert_dialog.h"

namespace qen {

Task<void> KioskExitConfirm::confirmAndExitKiosk(Navigator& navigator) {
  auto route = AlertDialog::show(navigator, I18n::tr("kiosk.exit.title"), I18n::tr("kiosk.exit.body"),
                                 {{I18n::tr("btn.cancel"), "cancel"}, {I18n::tr("kiosk.exit.confirm"), confirmValue}});
  auto answer = navigator.result(route).wait();
  Navigator::Result result = co_await answer;
  // The task goes with its owner, so reaching here means the screen is still shown.
  if (result == std::string(confirmValue)) KioskMode::exit();
}

}  // namespace qen
