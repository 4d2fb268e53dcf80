#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "core/glib_ptr.h"
#include "core/one_shot.h"
#include "core/task.h"

namespace qen {

// Runs `onExpired` once after `ms`, unless the limit goes first.
class TimeLimit {
 public:
  TimeLimit(unsigned ms, std::function<void()> onExpired) : _onExpired(std::move(onExpired)) {
    _source = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &TimeLimit::_fire, this, nullptr));
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  static gboolean _fire(gpointer data) {
    auto* self = static_cast<TimeLimit*>(data);
    self->_source.release();
    self->_onExpired();
    return G_SOURCE_REMOVE;
  }
  std::function<void()> _onExpired;
  SourceId _source;
};

namespace detail {
template <class T>
Task<void> runInto(Task<T> task, std::optional<T>* value, std::exception_ptr* error, OneShot<bool> finished) {
  try {
    value->emplace(co_await std::move(task));
  } catch (...) {
    *error = std::current_exception();
  }
  finished.set(true);
}
}  // namespace detail

// The task's result, or none when it did not finish within `ms`; it is then
// cancelled (its waits end, a worker's result is dropped). Its error passes on.
template <class T>
Task<std::optional<T>> withinTimeLimit(Task<T> task, unsigned ms) {
  std::optional<T> value;
  std::exception_ptr error;
  OneShot<bool> finished;
  TaskScope scope;  // after the results: ends the task before they go
  scope.spawn(detail::runInto(std::move(task), &value, &error, finished));
  TimeLimit limit(ms, [finished]() mutable { finished.set(false); });
  auto waiting = finished.wait();
  const bool completed = co_await waiting;
  if (!completed) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace qen
