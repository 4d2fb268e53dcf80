#pragma once

// A run that belongs to one object's TaskScope while another task waits for
// it. The run lives and dies with the object: when the object goes away the
// run is destroyed at its wait, and whoever waited for it is never resumed
// (its own owner ends it), so nothing runs again against the dead object.

#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "core/life_guard.h"
#include "core/task.h"

namespace qen {

// Shared by the run and the task that waits for it; whichever goes first
// leaves the other a consistent state.
struct RunCompletion {
  bool finished = false;
  std::exception_ptr error;
  TaskRoot* waiterRoot = nullptr;
  std::coroutine_handle<> waiter;

  void finish() {
    finished = true;
    if (!waiter) return;
    TaskRoot* root = std::exchange(waiterRoot, nullptr);
    root->resume(std::exchange(waiter, {}));
  }
};

class RunCompletionAwaiter {
 public:
  explicit RunCompletionAwaiter(std::shared_ptr<RunCompletion> completion) : _completion(std::move(completion)) {}
  RunCompletionAwaiter(const RunCompletionAwaiter&) = delete;
  RunCompletionAwaiter& operator=(const RunCompletionAwaiter&) = delete;
  ~RunCompletionAwaiter() {
    // The waiting coroutine is being destroyed: the run must not resume it.
    if (_completion->waiter && _completion->waiter == _handle) {
      _completion->waiter = {};
      _completion->waiterRoot = nullptr;
    }
  }
  bool await_ready() const noexcept { return _completion->finished; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _handle = h;
    _completion->waiterRoot = h.promise().root;
    _completion->waiter = h;
  }
  void await_resume() const {
    if (_completion->error) std::rethrow_exception(_completion->error);
  }

 private:
  std::shared_ptr<RunCompletion> _completion;
  std::coroutine_handle<> _handle;
};

namespace detail {

inline Task<void> ownedRunBody(Task<void> work, std::shared_ptr<RunCompletion> completion) {
  try {
    co_await std::move(work);
  } catch (...) {
    completion->error = std::current_exception();
  }
  // Last step: the waiter may close the owner, which must find nothing of
  // this frame left to run.
  completion->finish();
}

}  // namespace detail

// Starts `work` in `scope` and completes when it does, passing its failure
// on. When the scope's owner is gone already (`alive` false) nothing starts.
inline Task<void> awaitRunIn(TaskScope& scope, Alive alive, Task<void> work) {
  if (!alive) co_return;
  auto completion = std::make_shared<RunCompletion>();
  scope.spawn(detail::ownedRunBody(std::move(work), completion), "[qen-r] run: ");
  RunCompletionAwaiter waiting(completion);
  co_await waiting;
}

}  // namespace qen
