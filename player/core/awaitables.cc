/*
 * Ends timer and frame waits by resuming the stored coroutine from the main loop. A frame wait
 * arms an idle source or a paint signal, and the signal in turn queues an idle source. Only one of
 * the two is pending at a time, and the destructor cancels it.
 */
#include "core/awaitables.h"

#include <gtk/gtk.h>

namespace qen {

gboolean SleepAwaiter::_fire(gpointer data) {
  auto* self = static_cast<SleepAwaiter*>(data);
  self->_source = 0;
  self->_root->resume(self->_handle);  // may destroy *self
  return G_SOURCE_REMOVE;
}

FrameAwaiter::~FrameAwaiter() {
  if (_source) g_source_remove(_source);
  if (_clock) {
    g_signal_handler_disconnect(_clock, _signal);
    g_object_unref(_clock);
  }
}

void FrameAwaiter::_arm() {
  GdkFrameClock* clock = _widget && gtk_widget_get_realized(_widget) ? gtk_widget_get_frame_clock(_widget) : nullptr;
  if (!clock) {
    _source = g_idle_add_full(G_PRIORITY_DEFAULT, &FrameAwaiter::_idle, this, nullptr);
    return;
  }
  _clock = G_OBJECT(g_object_ref(clock));
  _signal = g_signal_connect(_clock, "after-paint", G_CALLBACK(&FrameAwaiter::_afterPaint), this);
  // Without this request an unchanged window might not paint, and the wait would go on.
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

gboolean FrameAwaiter::_idle(gpointer data) {
  auto* self = static_cast<FrameAwaiter*>(data);
  self->_source = 0;
  self->_fire();
  return G_SOURCE_REMOVE;
}

void FrameAwaiter::_afterPaint(GObject*, gpointer data) {
  auto* self = static_cast<FrameAwaiter*>(data);
  // Disconnecting first keeps a later paint from queuing a second wake-up.
  g_signal_handler_disconnect(self->_clock, self->_signal);
  g_object_unref(self->_clock);
  self->_clock = nullptr;
  // Resume outside the frame clock's signal emission.
  self->_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, &FrameAwaiter::_idle, self, nullptr);
}

void FrameAwaiter::_fire() { _root->resume(_handle); }

}  // namespace qen
