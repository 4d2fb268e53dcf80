#pragma once

#include <gio/gio.h>

#include <coroutine>

#include "core/task.h"

namespace qen {

// Waits until a non-blocking socket is ready for `condition` (G_IO_IN,
// G_IO_OUT), has hung up or failed, or until `timeoutMs` has passed (a
// negative time-out waits without limit). `co_await` gives true when the
// socket is ready and false on time-out. Destroying the waiting coroutine
// removes both sources.
class SocketWaitAwaiter {
 public:
  SocketWaitAwaiter(GSocket* socket, GIOCondition condition, int timeoutMs)
      : _socket(socket), _condition(condition), _timeoutMs(timeoutMs) {}
  SocketWaitAwaiter(const SocketWaitAwaiter&) = delete;
  SocketWaitAwaiter& operator=(const SocketWaitAwaiter&) = delete;
  ~SocketWaitAwaiter() { _disarm(); }

  bool await_ready() const noexcept;
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _root = h.promise().root;
    _handle = h;
    _arm();
  }
  bool await_resume() const noexcept { return _ready; }

 private:
  void _arm();
  void _disarm();
  void _fire(bool ready);
  static gboolean _onSocket(GSocket* socket, GIOCondition condition, gpointer self);
  static gboolean _onTimeout(gpointer self);

  GSocket* _socket;
  GIOCondition _condition;
  int _timeoutMs;
  GSource* _source = nullptr;
  guint _timer = 0;
  bool _ready = false;
  TaskRoot* _root = nullptr;
  std::coroutine_handle<> _handle;
};

inline SocketWaitAwaiter socketReady(GSocket* socket, GIOCondition condition, int timeoutMs = -1) {
  return SocketWaitAwaiter(socket, condition, timeoutMs);
}

}  // namespace qen
