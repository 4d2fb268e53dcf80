#pragma once

#include <memory>

namespace qen {

// "Is the object still there?" for code that outlives a wait. An object holds
// a LifeGuard member; before a wait a coroutine takes `watch()` and after it
// checks `if (!alive) co_return;` before touching the object again.
class Alive {
 public:
  Alive() = default;
  explicit operator bool() const noexcept { return !_token.expired(); }

 private:
  friend class LifeGuard;
  explicit Alive(std::weak_ptr<const char> token) : _token(std::move(token)) {}
  std::weak_ptr<const char> _token;
};

class LifeGuard {
 public:
  LifeGuard() : _token(std::make_shared<const char>('\0')) {}
  // A copy is a different object with a life of its own.
  LifeGuard(const LifeGuard&) : LifeGuard() {}
  LifeGuard& operator=(const LifeGuard&) { return *this; }

  Alive watch() const { return Alive(_token); }

 private:
  std::shared_ptr<const char> _token;
};

}  // namespace qen
