#include "services/player_services.h"

namespace qen {

PlayerServices& PlayerServices::instance() {
  static auto* services = new PlayerServices();
  return *services;
}

Task<void> PlayerServices::start() {
  // No network service is built yet; the boot flow already waits for them.
  _started = true;
  co_return;
}

}  // namespace qen
