#pragma once

// Runs a task on the default main context until it ends, for programs that
// have no main loop of their own around the work (the offscreen renderer,
// the project check). The task's exception comes out here.

#include <glib.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/task.h"

namespace qen {

template <class T>
T runToEnd(Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  auto wrapper = [](Task<T> t, std::optional<T>& out, std::exception_ptr& err, bool& flag) -> Task<void> {
    try {
      out.emplace(co_await std::move(t));
    } catch (...) {
      err = std::current_exception();
    }
    flag = true;
  };
  {
    TaskScope scope;
    scope.spawn(wrapper(std::move(task), result, error, done));
    while (!done) g_main_context_iteration(nullptr, TRUE);
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace qen
