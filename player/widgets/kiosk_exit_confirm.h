#pragma once

#include "core/task.h"
#include "widgets/navigator.h"

namespace qen {

// Asks whether to leave kiosk mode and leaves it when the user confirms.
class KioskExitConfirm {
 public:
  // The confirmation's answer value.
  static constexpr const char* confirmValue = "confirm";
  static Task<void> confirmAndExitKiosk(Navigator& navigator);
};

}  // namespace qen
