#pragma once

// Helpers for tests that drive the GLib main loop.

#include <glib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/task.h"

namespace qen::testing {

// Iterates the default main context until `condition` holds or `timeoutMs`
// passes; returns whether it held.
inline bool runUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return true;
}

// Spawns `task`, runs the main loop until it ends and returns its result (or
// rethrows its error). Fails the caller with an exception on time-out.
template <class T>
T runTask(Task<T> task, int timeoutMs = 30000) {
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
  TaskScope scope;
  scope.spawn(wrapper(std::move(task), result, error, done));
  if (!runUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("task timed out");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runTask(Task<void> task, int timeoutMs = 30000) {
  std::exception_ptr error;
  bool done = false;
  auto wrapper = [](Task<void> t, std::exception_ptr& err, bool& flag) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      err = std::current_exception();
    }
    flag = true;
  };
  TaskScope scope;
  scope.spawn(wrapper(std::move(task), error, done));
  if (!runUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("task timed out");
  if (error) std::rethrow_exception(error);
}

}  // namespace qen::testing
