#pragma once

#include <gio/gio.h>
#include <glib.h>

#include "core/glib_ptr.h"

namespace qen {

// A time limit for one GIO call: cancels `cancellable` when `milliseconds`
// pass before this object goes. Held in the waiting coroutine's frame, so the
// timer ends with the wait whichever way it ends. `fired()` tells a time-out
// from any other cancellation.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancellable, unsigned milliseconds)
      : _cancellable(refObject(cancellable)),
        _timer(g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, &CancelAfter::_fire, this, nullptr)) {}
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  bool fired() const { return _fired; }

 private:
  static gboolean _fire(gpointer data) {
    auto* self = static_cast<CancelAfter*>(data);
    self->_timer.release();
    self->_fired = true;
    g_cancellable_cancel(self->_cancellable.get());
    return G_SOURCE_REMOVE;
  }

  GObjectPtr<GCancellable> _cancellable;
  SourceId _timer;
  bool _fired = false;
};

}  // namespace qen
