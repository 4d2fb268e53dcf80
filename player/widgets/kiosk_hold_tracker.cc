/*
 * Follows one pointer and runs a timer while it is down; the callback runs if the timer ends
 * before the pointer is released.
 */
#include "widgets/kiosk_hold_tracker.h"

namespace qen {

KioskHoldTracker::KioskHoldTracker(unsigned holdMs, std::function<void()> onHeld)
    : _holdMs(holdMs), _onHeld(std::move(onHeld)) {}

void KioskHoldTracker::pointerDown(long pointer, bool insideArea) {
  if (_pointer || !insideArea) return;
  _pointer = pointer;
  _timer = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, _holdMs, &KioskHoldTracker::_fire, this, nullptr));
}

void KioskHoldTracker::pointerUp(long pointer) {
  if (_pointer != pointer) return;
  cancel();
}

void KioskHoldTracker::cancel() {
  _timer.reset();
  _pointer.reset();
}

gboolean KioskHoldTracker::_fire(gpointer data) {
  auto* self = static_cast<KioskHoldTracker*>(data);
  // The source ends by its return value, so its id is given up here. All state is cleared before
  // the callback, since `self` may not be touched afterwards.
  self->_timer.release();
  self->_pointer.reset();
  if (self->_onHeld) self->_onHeld();  // may destroy the tracker
  return G_SOURCE_REMOVE;
}

}  // namespace qen
