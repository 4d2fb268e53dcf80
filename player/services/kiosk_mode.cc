/*
 * Forwards to the callbacks installed last, kept in one process-wide static; without them
 * isActive() is false and exit() returns before logging.
 */
#include "services/kiosk_mode.h"

#include "core/log.h"

namespace qen {

namespace {
KioskMode::Platform& platform() {
  static KioskMode::Platform current;
  return current;
}
}  // namespace

bool KioskMode::isActive() { return platform().isActive ? platform().isActive() : false; }

void KioskMode::exit() {
  if (!platform().exit) return;
  log::line("[qen-r] leaving kiosk mode");
  platform().exit();
}

void KioskMode::setPlatform(Platform p) { platform() = std::move(p); }

}  // namespace qen
