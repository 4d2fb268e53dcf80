#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "widgets/event_tap.h"
#include "widgets/kiosk_hold_tracker.h"

namespace qen {

// Watches for the long hold that leads out of kiosk mode, on the whole of
// `area` or on an 80 x 80 square in its bottom-right corner. It only
// watches: every touch still reaches what lies beneath.
class KioskExitHoldLayer {
 public:
  static constexpr int cornerSize = 80;

  KioskExitHoldLayer(GtkWidget* area, bool fullArea, std::function<void()> onHeld,
                     unsigned holdMs = KioskHoldTracker::defaultHoldMs);
  ~KioskExitHoldLayer();
  KioskExitHoldLayer(const KioskExitHoldLayer&) = delete;
  KioskExitHoldLayer& operator=(const KioskExitHoldLayer&) = delete;

  void setFullArea(bool fullArea) { _fullArea = fullArea; }
  bool fullArea() const { return _fullArea; }
  const KioskHoldTracker& tracker() const { return _tracker; }

  // Whether a point of `area` (its own coordinates) lies in the hold area.
  bool inside(double x, double y) const;

 private:
  void _onEvent(const GdkEvent* event);
  GtkWidget* _area;  // weak
  bool _fullArea;
  KioskHoldTracker _tracker;
  EventTap::Handle _tap;
};

}  // namespace qen
