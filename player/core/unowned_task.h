#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/one_shot.h"
#include "core/task.h"

namespace qen {

// Work on a shared, longer-lived object (a registry, a client) that a short-
// lived owner such as a dialog waits for. The work runs on its own, so that
// closing the owner stops the waiting but never cuts the shared object's work
// in half (a half-run load or removal would leave it inconsistent).
//
//   auto loading = awaitUnowned(registry.ensureLoaded(), "[qen-r] servers: ");
//   co_await std::move(loading);   // rethrows the work's error
template <class T>
struct UnownedOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};

namespace detail {

template <class T>
Task<void> runIntoShot(Task<T> work, OneShot<UnownedOutcome<T>> shot) {
  UnownedOutcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(work));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  shot.set(std::move(outcome));
}

inline Task<void> runIntoShot(Task<void> work, OneShot<UnownedOutcome<bool>> shot) {
  UnownedOutcome<bool> outcome;
  try {
    co_await std::move(work);
    outcome.value = true;
  } catch (...) {
    outcome.error = std::current_exception();
  }
  shot.set(std::move(outcome));
}

}  // namespace detail

template <class T>
Task<T> awaitUnowned(Task<T> work, std::string what) {
  OneShot<UnownedOutcome<T>> shot;
  spawn(detail::runIntoShot(std::move(work), shot), std::move(what));
  UnownedOutcome<T> outcome = co_await shot.wait();
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

inline Task<void> awaitUnowned(Task<void> work, std::string what) {
  OneShot<UnownedOutcome<bool>> shot;
  spawn(detail::runIntoShot(std::move(work), shot), std::move(what));
  UnownedOutcome<bool> outcome = co_await shot.wait();
  if (outcome.error) std::rethrow_exception(outcome.error);
}

}  // namespace qen
