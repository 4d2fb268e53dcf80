#pragma once

#include <glib.h>

#include <coroutine>
#include <deque>

#include "core/task.h"

namespace qen {

// A lock for coroutines on the main loop: `auto hold = co_await mutex.lock();`
// Waiters are served in arrival order; a waiter whose coroutine is destroyed
// leaves the queue (or passes the lock on if it had just been handed it).
class AsyncMutex {
 public:
  class Hold {
   public:
    Hold() = default;
    explicit Hold(AsyncMutex* m) : _mutex(m) {}
    Hold(Hold&& o) noexcept : _mutex(o._mutex) { o._mutex = nullptr; }
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        _mutex = o._mutex;
        o._mutex = nullptr;
      }
      return *this;
    }
    ~Hold() { release(); }
    void release() {
      if (_mutex) _mutex->_unlock();
      _mutex = nullptr;
    }

   private:
    AsyncMutex* _mutex = nullptr;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex& m) : _mutex(m) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    ~LockAwaiter();
    bool await_ready() noexcept;
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      _root = h.promise().root;
      _handle = h;
      _queued = true;
      _mutex._waiters.push_back(this);
    }
    Hold await_resume() noexcept {
      _owns = false;  // handed to the Hold
      return Hold(&_mutex);
    }

   private:
    friend class AsyncMutex;
    static gboolean _wake(gpointer self);
    AsyncMutex& _mutex;
    TaskRoot* _root = nullptr;
    std::coroutine_handle<> _handle;
    bool _queued = false;
    bool _owns = false;  // lock handed over, coroutine not resumed yet
    guint _source = 0;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  LockAwaiter lock() { return LockAwaiter(*this); }
  bool locked() const { return _locked; }
  bool idle() const { return !_locked && _waiters.empty(); }

 private:
  void _unlock();
  bool _locked = false;
  std::deque<LockAwaiter*> _waiters;
};

}  // namespace qen
