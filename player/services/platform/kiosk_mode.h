#pragma once

#include <functional>

namespace qen {

// Kiosk mode as the platform reports it. On Linux it is the machine's
// setting "kiosk" (1: the player is the panel's dedicated screen); the
// desktop default is off, where leaving it does nothing. The window that
// goes full screen for it installs what leaving means (a test may install
// its own answers).
class KioskMode {
 public:
  struct Platform {
    std::function<bool()> isActive;  // empty: the setting "kiosk"
    std::function<void()> exit;      // empty: nothing to leave
  };

  static bool isActive();
  static void exit();

  // What leaving kiosk mode should do to the player: give the window back to
  // a desktop, or end the player when it is the only program of its session
  // (then the service that started it stops, and the machine is the
  // installer's). The setting "kiosk_exit" ("window" or "quit") decides;
  // without it a session with a desktop keeps the player.
  enum class ExitKind { showWindow, endPlayer };
  static ExitKind exitKind();

  // Installs a platform's kiosk mode; an empty one restores the default.
  static void setPlatform(Platform platform);
};

}  // namespace qen
