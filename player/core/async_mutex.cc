#include "core/async_mutex.h"

#include <algorithm>

namespace qen {

bool AsyncMutex::LockAwaiter::await_ready() noexcept {
  if (_mutex._locked) return false;
  _mutex._locked = true;
  _owns = true;
  return true;
}

AsyncMutex::LockAwaiter::~LockAwaiter() {
  if (_queued) {
    auto& w = _mutex._waiters;
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
  }
  if (_source) g_source_remove(_source);
  if (_owns) _mutex._unlock();  // handed the lock but never took it
}

gboolean AsyncMutex::LockAwaiter::_wake(gpointer data) {
  auto* self = static_cast<LockAwaiter*>(data);
  self->_source = 0;
  self->_root->resume(self->_handle);
  return G_SOURCE_REMOVE;
}

void AsyncMutex::_unlock() {
  if (_waiters.empty()) {
    _locked = false;
    return;
  }
  // The lock passes straight to the next waiter, which resumes on a later turn
  // of the main loop (never inside the releasing code).
  LockAwaiter* next = _waiters.front();
  _waiters.pop_front();
  next->_queued = false;
  next->_owns = true;
  next->_source = g_idle_add_full(G_PRIORITY_DEFAULT, &LockAwaiter::_wake, next, nullptr);
}

}  // namespace qen
