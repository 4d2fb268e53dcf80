#pragma once

#include <functional>
#include <optional>

#include "core/glib_ptr.h"

namespace qen {

// The long hold that leads out of kiosk mode: one pointer held down for the
// hold time. The first pointer down in the area is followed; others are
// ignored while it is. Releasing or cancelling the followed pointer ends the
// hold; moving it does not.
class KioskHoldTracker {
 public:
  static constexpr unsigned defaultHoldMs = 20000;

  KioskHoldTracker(unsigned holdMs, std::function<void()> onHeld);
  KioskHoldTracker(const KioskHoldTracker&) = delete;
  KioskHoldTracker& operator=(const KioskHoldTracker&) = delete;

  void pointerDown(long pointer, bool insideArea);
  void pointerUp(long pointer);
  void pointerCancel(long pointer) { pointerUp(pointer); }
  // Ends a running hold (the layer was removed).
  void cancel();

  bool holding() const { return _pointer.has_value(); }
  std::optional<long> followed() const { return _pointer; }

 private:
  static gboolean _fire(gpointer self);
  unsigned _holdMs;
  std::function<void()> _onHeld;
  std::optional<long> _pointer;
  SourceId _timer;
};

}  // namespace qen
