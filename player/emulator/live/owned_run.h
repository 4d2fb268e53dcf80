#pragma once

// A run that belongs to one object's TaskScope while another task waits for
// it. The run lives and dies with the object: when the object goes away the
// run is destroyed at its wait, and whoever waited for it is never resumed
// (its own owner ends it), so nothing runs again against the dead object.
//
// A run whose last step is another run may hand its completion on to it
// instead of waiting for it (a tail call): the first run ends and is freed,
// and the second finishes the completion that the waiter holds. A chain of
// runs that each end by starting the next (a slideshow of pages showing one
// another) then holds one run at a time, not one per step.

#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/life_guard.h"
#include "core/log.h"
#include "core/task.h"

namespace qen {

// Shared by the run and the task that waits for it; whichever goes first
// leaves the other a consistent state.
struct RunCompletion {
  bool finished = false;
  std::exception_ptr error;
  TaskRoot* waiterRoot = nullptr;
  std::coroutine_handle<> waiter;
  // Which run finishes it: each hand-off names a new holder, and a run that
  // handed it on ends without finishing it.
  unsigned holder = 0;
  // Once set, failures are logged under this label instead of reaching the
  // waiter (the steps that the waiter does not answer for).
  std::string logFailuresAs;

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

inline Task<void> ownedRunBody(Task<void> work, std::shared_ptr<RunCompletion> completion, unsigned holder) {
  try {
    co_await std::move(work);
  } catch (...) {
    if (completion->holder != holder) co_return;
    if (completion->logFailuresAs.empty())
      completion->error = std::current_exception();
    else
      log::error(completion->logFailuresAs, std::current_exception());
  }
  // Handed on: the run that holds it now finishes it.
  if (completion->holder != holder) co_return;
  // Last step: the waiter may close the owner, which must find nothing of
  // this frame left to run.
  completion->finish();
}

}  // namespace detail

// Starts `work` in `scope` as the run that finishes `completion`, taking it
// over from the run that held it (which must end right after this call,
// touching nothing of its owner: the waiter may run before this returns).
inline void continueRunIn(TaskScope& scope, std::shared_ptr<RunCompletion> completion, Task<void> work) {
  const unsigned holder = ++completion->holder;
  scope.spawn(detail::ownedRunBody(std::move(work), std::move(completion), holder), "[qen-r] run: ");
}

// Starts `work` in `scope` and completes when it does, passing its failure
// on. When the scope's owner is gone already (`alive` false) nothing starts.
inline Task<void> awaitRunIn(TaskScope& scope, Alive alive, Task<void> work) {
  if (!alive) co_return;
  auto completion = std::make_shared<RunCompletion>();
  continueRunIn(scope, completion, std::move(work));
  RunCompletionAwaiter waiting(completion);
  co_await waiting;
}

// As above, for a run that may hand its completion on: `makeWork` gets the
// completion and gives the run.
template <class MakeWork>
Task<void> awaitRunWithCompletionIn(TaskScope& scope, Alive alive, MakeWork makeWork) {
  if (!alive) co_return;
  auto completion = std::make_shared<RunCompletion>();
  continueRunIn(scope, completion, makeWork(completion));
  RunCompletionAwaiter waiting(completion);
  co_await waiting;
}

}  // namespace qen
