/*
 * Suspends a coroutine until a GSocket is ready or a timer runs out. A socket that is ready at
 * once skips the suspension; otherwise a socket source and, if limited, a timer are armed.
 * Whichever fires first stores the result, removes both and resumes the coroutine through its
 * root.
 */
#include "core/socket_wait.h"

namespace qen {

bool SocketWaitAwaiter::await_ready() const noexcept {
  // Hung up or failed sockets count as ready: the next call reports it.
  GIOCondition now = g_socket_condition_check(_socket, static_cast<GIOCondition>(_condition | G_IO_HUP | G_IO_ERR));
  if (now == 0) return false;
  // await_ready is const by signature, yet await_resume must report true when nothing was
  // suspended.
  const_cast<SocketWaitAwaiter*>(this)->_ready = true;
  return true;
}

void SocketWaitAwaiter::_arm() {
  _source = g_socket_create_source(_socket, static_cast<GIOCondition>(_condition | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_priority(_source, G_PRIORITY_DEFAULT);
  g_source_set_callback(_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&_onSocket)), this,
                        nullptr);
  g_source_attach(_source, g_main_context_get_thread_default());
  if (_timeoutMs >= 0)
    _timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(_timeoutMs), &_onTimeout, this, nullptr);
}

void SocketWaitAwaiter::_disarm() {
  if (_source) {
    g_source_destroy(_source);
    g_source_unref(_source);
    _source = nullptr;
  }
  if (_timer) g_source_remove(_timer);
  _timer = 0;
}

void SocketWaitAwaiter::_fire(bool ready) {
  _ready = ready;
  // Must come before the resume: the other source could otherwise still fire with a dangling
  // `this`.
  _disarm();
  _root->resume(_handle);  // may destroy *this
}

gboolean SocketWaitAwaiter::_onSocket(GSocket*, GIOCondition, gpointer self) {
  static_cast<SocketWaitAwaiter*>(self)->_fire(true);
  return G_SOURCE_REMOVE;
}

gboolean SocketWaitAwaiter::_onTimeout(gpointer self) {
  auto* me = static_cast<SocketWaitAwaiter*>(self);
  // Cleared first so that _disarm does not remove this source by its id.
  me->_timer = 0;  // this source ends by returning G_SOURCE_REMOVE
  me->_fire(false);
  return G_SOURCE_REMOVE;
}

}  // namespace qen
