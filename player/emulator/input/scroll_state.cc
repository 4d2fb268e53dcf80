/*
 * Counts the holds that keep a scroll position still, and hands out one shared ScrollState per
 * key, which lives on with whoever still uses it after keepOnly() drops it.
 */
#include "emulator/input/scroll_state.h"

#include <algorithm>

namespace qen {

ScrollHold::ScrollHold(const std::shared_ptr<ScrollState>& state) : _state(state) {
  if (!state) return;
  ++state->holds;
  ++state->holdGeneration;
}

ScrollHold& ScrollHold::operator=(ScrollHold&& other) noexcept {
  if (this != &other) {
    // The hold kept so far is let go first; otherwise its count would never come down.
    reset();
    _state = std::move(other._state);
    other._state.reset();
  }
  return *this;
}

void ScrollHold::reset() {
  if (auto state = _state.lock()) {
    state->holds = std::max(0, state->holds - 1);
    ++state->holdGeneration;
  }
  _state.reset();
}

std::shared_ptr<ScrollState> ScrollPositions::at(const std::string& key) {
  auto& state = _states[key];
  if (!state) state = std::make_shared<ScrollState>();
  return state;
}

void ScrollPositions::keepOnly(const std::unordered_set<std::string>& keys) {
  std::erase_if(_states, [&](const auto& kv) { return !keys.contains(kv.first); });
}

}  // namespace qen
