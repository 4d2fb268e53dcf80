#include "services/platform/kiosk_mode.h"

#include <glib.h>

#include "core/log.h"
#include "core/settings.h"

namespace qen {

namespace {
KioskMode::Platform& platform() {
  static KioskMode::Platform current;
  return current;
}

bool hasValue(const char* variable) {
  const char* value = g_getenv(variable);
  return value && *value;
}
}  // namespace

bool KioskMode::isActive() {
  if (platform().isActive) return platform().isActive();
  return settings::integer("kiosk", 0, 0, 1) == 1;
}

void KioskMode::exit() {
  if (!platform().exit) return;
  log::line("[qen-r] leaving kiosk mode");
  platform().exit();
}

KioskMode::ExitKind KioskMode::exitKind() {
  const std::string chosen = settings::text("kiosk_exit", "");
  if (chosen == "window") return ExitKind::showWindow;
  if (chosen == "quit") return ExitKind::endPlayer;
  if (!chosen.empty()) log::line("[qen-r] setting kiosk_exit ignored (window or quit): " + log::outside(chosen));
  // A desktop session names itself; a kiosk session that starts the player
  // alone under a bare compositor or X server does not.
  const bool desktop = hasValue("XDG_CURRENT_DESKTOP") || hasValue("DESKTOP_SESSION");
  return desktop ? ExitKind::showWindow : ExitKind::endPlayer;
}

void KioskMode::setPlatform(Platform p) { platform() = std::move(p); }

}  // namespace qen
