#pragma once

#include <functional>

namespace qen {

// Kiosk mode as the platform reports it. The desktop has none: it is never
// active and leaving it does nothing. A platform with a kiosk mode (or a
// test) installs its own answers.
class KioskMode {
 public:
  struct Platform {
    std::function<bool()> isActive;
    std::function<void()> exit;
  };

  static bool isActive();
  static void exit();

  // Installs a platform's kiosk mode; an empty one restores the desktop's.
  static void setPlatform(Platform platform);
};

}  // namespace qen
