/*
 * Each change first saves the variable's present value, or its absence, and the destructor replays
 * those records.
 */
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qen::testing {

// Sets environment variables for the life of a test and puts the old values
// back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv() {
    // Newest first, so the oldest record wins: "x" set to "1" and then "2" goes back to "1", then
    // "x".
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (it->second)
        g_setenv(it->first.c_str(), it->second->c_str(), TRUE);
      else
        g_unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value) {
    _remember(name);
    g_setenv(name.c_str(), value.c_str(), TRUE);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    _remember(name);
    g_unsetenv(name.c_str());
    return *this;
  }

 private:
  void _remember(const std::string& name) {
    const char* old = g_getenv(name.c_str());
    // Copied, because a later g_setenv may invalidate the returned pointer; nullopt keeps an unset
    // variable distinct from an empty one.
    _saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

}  // namespace qen::testing
