#pragma once

#include <glib.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

#include "core/task.h"

namespace qen {

// A value that arrives once, later: a dialog's answer, a page's result, the
// end of a race between a job and its time limit. Copies share one value.
// One coroutine at a time waits for it with `co_await shot.wait()`; it is
// resumed on a later turn of the main loop, never inside `set`. A waiting
// coroutine that is destroyed simply stops waiting.
template <class T>
class OneShot {
  struct State {
    std::optional<T> value;
    TaskRoot* root = nullptr;
    std::coroutine_handle<> waiter;
    guint source = 0;
  };

 public:
  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (!_suspended) return;
      if (_state->source) g_source_remove(_state->source);
      _state->source = 0;
      _state->waiter = {};
      _state->root = nullptr;
    }
    bool await_ready() const noexcept { return _state->value.has_value(); }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      _suspended = true;
      _state->root = h.promise().root;
      _state->waiter = h;
    }
    T await_resume() { return *_state->value; }

   private:
    std::shared_ptr<State> _state;
    bool _suspended = false;
  };

  OneShot() : _state(std::make_shared<State>()) {}

  // The first value wins; later ones are ignored. Returns whether this one won.
  bool set(T value) {
    if (_state->value) return false;
    _state->value.emplace(std::move(value));
    if (_state->waiter && !_state->source)
      _state->source = g_idle_add_full(G_PRIORITY_DEFAULT, &OneShot::_wake, _state.get(), nullptr);
    return true;
  }
  bool isSet() const { return _state->value.has_value(); }
  const std::optional<T>& value() const { return _state->value; }

  Awaiter wait() const { return Awaiter(_state); }

 private:
  // The waiting Awaiter keeps the state alive and removes this source when it goes.
  static gboolean _wake(gpointer data) {
    auto* state = static_cast<State*>(data);
    state->source = 0;
    auto waiter = std::exchange(state->waiter, {});
    auto* root = std::exchange(state->root, nullptr);
    if (root && waiter) root->resume(waiter);
    return G_SOURCE_REMOVE;
  }

  std::shared_ptr<State> _state;
};

}  // namespace qen
