#pragma once

#include <utility>

namespace qen {

// Runs a function when the scope ends (also on an exception or when a
// coroutine frame is destroyed).
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : _f(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { _f(); }

 private:
  F _f;
};

}  // namespace qen
