#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace qen {

// Keeps the screen from blanking, powering down or locking for as long as it
// lives: a kiosk panel shows its project all day. On X11 it suspends the
// screen saver (MIT-SCREEN-SAVER) and switches DPMS off, restoring both when
// it goes; on Wayland it asks the compositor for an idle inhibitor on the
// window's surface where the compositor offers the idle-inhibit protocol.
// Where neither is possible it logs that once and does nothing.
class ScreenBlankInhibitor {
 public:
  // `window` must be realized (its surface exists).
  explicit ScreenBlankInhibitor(GtkWindow* window);
  ~ScreenBlankInhibitor();
  ScreenBlankInhibitor(const ScreenBlankInhibitor&) = delete;
  ScreenBlankInhibitor& operator=(const ScreenBlankInhibitor&) = delete;

  // Whether the display was told to stay awake.
  bool active() const;

 private:
  struct X11;
  struct Wayland;
  std::unique_ptr<X11> _x11;
  std::unique_ptr<Wayland> _wayland;
};

}  // namespace qen
