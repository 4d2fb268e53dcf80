#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qen {

// The scroll position of one shown scrolling element, in canvas units from
// the content's top-left corner, and how many holds keep it still (a slider
// being dragged inside it).
struct ScrollState {
  double x = 0;
  double y = 0;
  int holds = 0;
  // Counts every change of a hold, so a drag under way learns that it was
  // stopped even when the hold is gone again by its next move.
  unsigned holdGeneration = 0;

  bool held() const { return holds > 0; }
};

// One hold on a scroll position: taken when made, let go when destroyed or
// reset. Outliving the scrolling element is harmless.
class ScrollHold {
 public:
  ScrollHold() = default;
  explicit ScrollHold(const std::shared_ptr<ScrollState>& state);
  ScrollHold(ScrollHold&& other) noexcept : _state(std::move(other._state)) { other._state.reset(); }
  ScrollHold& operator=(ScrollHold&& other) noexcept;
  ScrollHold(const ScrollHold&) = delete;
  ScrollHold& operator=(const ScrollHold&) = delete;
  ~ScrollHold() { reset(); }

  void reset();

 private:
  std::weak_ptr<ScrollState> _state;
};

// The scroll positions of the shown scrolling elements by a key that stays
// while the element keeps its identity. Positions start at 0 and are
// forgotten once their element is no longer drawn.
class ScrollPositions {
 public:
  std::shared_ptr<ScrollState> at(const std::string& key);
  // Forgets the positions not drawn in the last frame.
  void keepOnly(const std::unordered_set<std::string>& keys);
  size_t size() const { return _states.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<ScrollState>> _states;
};

}  // namespace qen
