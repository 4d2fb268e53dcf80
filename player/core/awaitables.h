#pragma once

// Waits that a Task can `co_await`, each resumed on the GLib main loop.
// Destroying the waiting coroutine (its owner was disposed) cancels the wait:
// a timer source is removed, a GIO call's GCancellable is cancelled, a worker's
// result is dropped. Nothing of a destroyed coroutine is touched afterwards.

#include <gio/gio.h>
#include <glib.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/task.h"

typedef struct _GtkWidget GtkWidget;

namespace qen {

// ---------------------------------------------------------------- timer

class SleepAwaiter {
 public:
  explicit SleepAwaiter(unsigned milliseconds) : _ms(milliseconds) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter() {
    if (_source) g_source_remove(_source);
  }
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _root = h.promise().root;
    _handle = h;
    _source = g_timeout_add_full(G_PRIORITY_DEFAULT, _ms, &SleepAwaiter::_fire, this, nullptr);
  }
  void await_resume() const noexcept {}

 private:
  static gboolean _fire(gpointer self);
  unsigned _ms;
  guint _source = 0;
  TaskRoot* _root = nullptr;
  std::coroutine_handle<> _handle;
};

// co_await sleepMs(500);
inline SleepAwaiter sleepMs(unsigned milliseconds) { return SleepAwaiter(milliseconds); }

// ---------------------------------------------------------------- next frame

// Resumes after the widget's next drawn frame (a frame is requested); with no
// widget, or one that is not realised, after one idle turn of the main loop.
class FrameAwaiter {
 public:
  explicit FrameAwaiter(GtkWidget* widget) : _widget(widget) {}
  FrameAwaiter(const FrameAwaiter&) = delete;
  FrameAwaiter& operator=(const FrameAwaiter&) = delete;
  ~FrameAwaiter();
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _root = h.promise().root;
    _handle = h;
    _arm();
  }
  void await_resume() const noexcept {}

 private:
  void _arm();
  static gboolean _idle(gpointer self);
  static void _afterPaint(GObject* clock, gpointer self);
  void _fire();
  GtkWidget* _widget;
  GObject* _clock = nullptr;  // referenced while connected
  gulong _signal = 0;
  guint _source = 0;
  TaskRoot* _root = nullptr;
  std::coroutine_handle<> _handle;
};

inline FrameAwaiter afterNextFrame(GtkWidget* widget = nullptr) { return FrameAwaiter(widget); }

// ---------------------------------------------------------------- GIO calls

namespace detail {

// Lives on the heap until GIO's callback has run, which may be after the
// waiting coroutine is gone (a cancelled call still calls back).
template <class R>
struct GioCallState {
  GCancellable* cancellable = g_cancellable_new();
  std::function<R(GObject*, GAsyncResult*)> finish;
  std::optional<R> result;
  std::exception_ptr error;
  TaskRoot* root = nullptr;
  std::coroutine_handle<> handle;
  bool orphaned = false;
  bool done = false;

  ~GioCallState() { g_object_unref(cancellable); }

  static void callback(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<GioCallState*>(data);
    try {
      self->result.emplace(self->finish(source, res));
    } catch (...) {
      self->error = std::current_exception();
    }
    self->done = true;
    if (self->orphaned) {
      delete self;  // the result (if any) is released here
      return;
    }
    self->root->resume(self->handle);
  }
};

}  // namespace detail

template <class R>
class GioAwaiter {
 public:
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
  using Finish = std::function<R(GObject*, GAsyncResult*)>;

  GioAwaiter(Start start, Finish finish) : _start(std::move(start)), _state(new detail::GioCallState<R>) {
    _state->finish = std::move(finish);
  }
  GioAwaiter(const GioAwaiter&) = delete;
  GioAwaiter& operator=(const GioAwaiter&) = delete;
  ~GioAwaiter() {
    if (!_state) return;
    if (_started && !_state->done) {
      _state->orphaned = true;
      g_cancellable_cancel(_state->cancellable);
    } else {
      delete _state;
    }
  }

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _state->root = h.promise().root;
    _state->handle = h;
    _started = true;
    _start(_state->cancellable, &detail::GioCallState<R>::callback, _state);
  }
  R await_resume() {
    if (_state->error) std::rethrow_exception(_state->error);
    return std::move(*_state->result);
  }

 private:
  Start _start;
  detail::GioCallState<R>* _state;
  bool _started = false;
};

// Runs one asynchronous GIO operation:
//   auto bytes = co_await gioCall<GBytesPtr>(
//       [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { g_file_load_bytes_async(f, c, cb, d); },
//       [&](GObject* src, GAsyncResult* r) { GError* e = nullptr; ...; throwIfError(e); return ...; });
// `finish` runs on the main loop and may throw (throwIfError).
template <class R>
GioAwaiter<R> gioCall(typename GioAwaiter<R>::Start start, typename GioAwaiter<R>::Finish finish) {
  return GioAwaiter<R>(std::move(start), std::move(finish));
}

// ---------------------------------------------------------------- worker threads

namespace detail {

template <class R>
struct WorkerState {
  std::function<R()> work;
  std::optional<R> result;
  std::exception_ptr error;
  TaskRoot* root = nullptr;
  std::coroutine_handle<> handle;
  bool orphaned = false;  // main thread only
  bool done = false;      // main thread only

  static void run(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* self = static_cast<WorkerState*>(data);
    try {
      self->result.emplace(self->work());
    } catch (...) {
      self->error = std::current_exception();
    }
    g_task_return_boolean(task, TRUE);
  }

  static void finished(GObject*, GAsyncResult*, gpointer data) {
    auto* self = static_cast<WorkerState*>(data);
    self->done = true;
    if (self->orphaned) {
      delete self;
      return;
    }
    self->root->resume(self->handle);
  }
};

}  // namespace detail

template <class R>
class WorkerAwaiter {
 public:
  explicit WorkerAwaiter(std::function<R()> work) : _state(new detail::WorkerState<R>) {
    _state->work = std::move(work);
  }
  WorkerAwaiter(const WorkerAwaiter&) = delete;
  WorkerAwaiter& operator=(const WorkerAwaiter&) = delete;
  ~WorkerAwaiter() {
    if (!_state) return;
    if (_started && !_state->done)
      _state->orphaned = true;  // the worker finishes; its result is dropped
    else
      delete _state;
  }
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _state->root = h.promise().root;
    _state->handle = h;
    _started = true;
    GTask* task = g_task_new(nullptr, nullptr, &detail::WorkerState<R>::finished, _state);
    g_task_set_task_data(task, _state, nullptr);
    g_task_run_in_thread(task, &detail::WorkerState<R>::run);
    g_object_unref(task);
  }
  R await_resume() {
    if (_state->error) std::rethrow_exception(_state->error);
    return std::move(*_state->result);
  }

 private:
  detail::WorkerState<R>* _state;
  bool _started = false;
};

// Runs `work` on a worker thread; its result (or exception) comes back on the
// main loop. `work` must not touch main-thread objects: give it copies.
template <class F, class R = std::invoke_result_t<F>>
auto runOnWorker(F work) {
  if constexpr (std::is_void_v<R>) {
    return WorkerAwaiter<std::monostate>([w = std::move(work)]() mutable {
      w();
      return std::monostate{};
    });
  } else {
    return WorkerAwaiter<R>(std::function<R()>(std::move(work)));
  }
}

}  // namespace qen
