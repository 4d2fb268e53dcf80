/*
 * Drives spawned coroutine chains and decides when their frames are destroyed. Each slice enters
 * through TaskRoot::resume and runs to the next wait; afterwards the root is released if it has
 * finished or was cancelled. A scope owns its roots through a list, while a detached root holds a
 * reference to itself until release.
 */
#include "core/task.h"

#include <algorithm>

#include "core/log.h"

namespace qen {

std::coroutine_handle<> detail::PromiseBase::finishRoot(TaskRoot* root) noexcept {
  if (root) root->_onFinished();
  // Control goes back to whoever called resume; the frames are freed there, not inside the final
  // suspend.
  return std::noop_coroutine();
}

TaskRoot::TaskRoot(Task<void> task, std::string what) : _task(std::move(task)), _what(std::move(what)) {
  if (_task) _task.handle().promise().root = this;
}

TaskRoot::~TaskRoot() = default;

void TaskRoot::start() {
  if (!_task) {
    _finished = true;
    _afterSlice();
    return;
  }
  resume(_task.handle());
}

void TaskRoot::resume(std::coroutine_handle<> h) {
  if (_finished || _cancelled || !h) return;
  // The slice may drop the last outside reference, for example by destroying the owning scope, and
  // members are still used after it.
  auto keep = shared_from_this();
  _running = true;
  h.resume();
  _running = false;
  _afterSlice();
}

void TaskRoot::_afterSlice() {
  // Tested before cancellation, so a chain that is cancelled but still ends in the same slice gets
  // its error logged.
  if (_finished) {
    if (_task && _task.handle().promise().error) log::error(_what, _task.handle().promise().error);
    _release();
  } else if (_cancelled) {
    _release();
  }
}

void TaskRoot::cancel() {
  if (_finished) return;
  _cancelled = true;
  // A running chain cannot be destroyed under its own feet: it is destroyed
  // when the current slice returns to `resume`.
  if (!_running) _release();
}

void TaskRoot::_release() {
  auto keep = shared_from_this();
  if (_scope) {
    auto* scope = std::exchange(_scope, nullptr);
    scope->_forget(this);
  }
  // Destroys every frame of the chain; awaiters cancel their pending waits.
  Task<void> dying = std::move(_task);
  // Frames die while `keep` holds the root and _task is already empty, so destructors that call
  // back find nothing to destroy twice.
  dying = Task<void>();
  _self.reset();
}

void spawn(Task<void> task, std::string what) {
  auto root = std::make_shared<TaskRoot>(std::move(task), std::move(what));
  root->_self = root;
  root->start();
}

TaskScope::~TaskScope() { cancelAll(); }

void TaskScope::spawn(Task<void> task, std::string what) {
  auto root = std::make_shared<TaskRoot>(std::move(task), std::move(what));
  root->_scope = this;
  // Listed before the start, because a task that ends without waiting is removed from the list
  // during start().
  _roots.push_back(root);
  root->start();
}

void TaskScope::cancelAll() {
  // Moved to a local list so that frame destructors cannot change the list being walked.
  auto roots = std::move(_roots);
  _roots.clear();
  for (auto& root : roots) {
    // A root that is running now is released later, when this scope may be gone.
    root->_scope = nullptr;
    root->cancel();
  }
}

void TaskScope::_forget(TaskRoot* root) {
  auto it = std::find_if(_roots.begin(), _roots.end(), [root](const auto& r) { return r.get() == root; });
  if (it != _roots.end()) _roots.erase(it);
}

}  // namespace qen
