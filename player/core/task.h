#pragma once

// Coroutines of the player: one lazy Task<T> type, resumed on the GLib main
// loop. A Task starts when it is awaited or spawned. Spawned tasks form a
// "root" that is either owned by a TaskScope (a screen, a connection...) or
// runs detached; when its owner goes away the root's coroutine frames are
// destroyed at their current suspension point, so none of their code runs
// again and every pending wait (timer, GIO call, worker) is cancelled.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qen {

class TaskRoot;
class TaskScope;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  TaskRoot* root = nullptr;  // the root owns this frame, so it outlives it

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      return finishRoot(p.root);
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  static std::coroutine_handle<> finishRoot(TaskRoot* root) noexcept;
};

// Awaiting a Task starts it; it continues the awaiting coroutine when done.
template <class ChildPromise>
struct TaskAwaiter {
  std::coroutine_handle<ChildPromise> child;
  bool await_ready() noexcept { return !child || child.done(); }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    child.promise().continuation = parent;
    child.promise().root = parent.promise().root;
    return child;
  }
  auto await_resume() {
    auto& p = child.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (requires { p.value; }) return std::move(*p.value);
  }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Task() = default;
  Task(Task&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      _handle = std::exchange(other._handle, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const { return static_cast<bool>(_handle); }

  detail::TaskAwaiter<promise_type> operator co_await() && noexcept { return {_handle}; }

  std::coroutine_handle<promise_type> handle() const { return _handle; }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : _handle(h) {}
  void reset() {
    if (_handle) _handle.destroy();
    _handle = {};
  }
  std::coroutine_handle<promise_type> _handle;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    void return_void() noexcept {}
  };

  Task() = default;
  Task(Task&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      _handle = std::exchange(other._handle, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const { return static_cast<bool>(_handle); }

  detail::TaskAwaiter<promise_type> operator co_await() && noexcept { return {_handle}; }

  std::coroutine_handle<promise_type> handle() const { return _handle; }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : _handle(h) {}
  void reset() {
    if (_handle) _handle.destroy();
    _handle = {};
  }
  std::coroutine_handle<promise_type> _handle;
};

// One spawned chain of coroutines. Awaitables resume their coroutine through
// `resume`, which destroys the frames once the chain has finished or has been
// cancelled while it ran.
class TaskRoot : public std::enable_shared_from_this<TaskRoot> {
 public:
  TaskRoot(Task<void> task, std::string what);
  ~TaskRoot();

  void start();
  void resume(std::coroutine_handle<> h);
  void cancel();

  bool finished() const { return _finished; }
  bool cancelled() const { return _cancelled; }
  const std::string& what() const { return _what; }

 private:
  friend class TaskScope;
  friend struct detail::PromiseBase;
  friend void spawn(Task<void>, std::string);

  void _onFinished() noexcept { _finished = true; }
  void _afterSlice();
  void _release();

  Task<void> _task;
  std::string _what;
  TaskScope* _scope = nullptr;
  std::shared_ptr<TaskRoot> _self;  // a detached root keeps itself alive
  bool _running = false;
  bool _finished = false;
  bool _cancelled = false;
};

// Owns the tasks of one object; destroying the scope cancels every task still
// waiting (their frames are destroyed, their waits cancelled).
class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

  // Starts `task` at once (up to its first wait). A failure is logged with `what`
  // as prefix, e.g. "[qen-r] open project: ".
  void spawn(Task<void> task, std::string what = "[qen-r] task failed: ");
  void cancelAll();
  size_t activeCount() const { return _roots.size(); }

 private:
  friend class TaskRoot;
  void _forget(TaskRoot* root);
  std::vector<std::shared_ptr<TaskRoot>> _roots;
};

// Fire-and-forget: runs `task` with no owner; a failure is logged.
void spawn(Task<void> task, std::string what = "[qen-r] task failed: ");

}  // namespace qen
