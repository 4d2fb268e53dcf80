#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/input/scroll_state.h"

namespace qen {

// How a press on a slider starts a drag.
enum class SliderTouchMode {
  dragAndDrop,  // "Drag-and-Drop": only on the knob (grown by a little)
  touchSlider,  // "Touch-slider": anywhere; the knob jumps to the finger
};

// `slider-type-touch` of the track style, trimmed, in any letter case;
// absent is drag-and-drop, anything unknown touch-slider.
SliderTouchMode sliderTouchModeFromProject(const Json& trackStyle);

// Whether a press at (x, y) in the track's own coordinates starts a drag.
bool sliderAcceptsPressAt(const std::string& orientation, double x, double y, double trackWidth, double trackHeight,
                          const Json& trackStyle, double ratio);

// Milliseconds since the element's `_press_time` (0 without one), bounded:
// the document may hold any number there.
long long pressHoldMs(const Json& element);

// Turns touches on one slider into values and actions. It covers the
// slider's box grown by kMargin on every side; positions given to it are in
// that area's own coordinates (origin at its top-left corner). A press that
// the touch mode accepts starts a drag: the value follows the finger
// unstepped, the slider's press list runs once when the finger lands and
// then once per step crossed, and its release list runs when the finger
// lifts, with the hold time in the attribute "Time".
class SliderTouchOverlay {
 public:
  static constexpr double kMargin = 32;
  // A drag-and-drop press this close to the knob still takes it.
  static constexpr double kKnobSlop = 15;

  // `onChanged` redraws the slider.
  SliderTouchOverlay(CanvasRunner& runner, std::function<void()> onChanged);
  // Runs no release actions (a slider that goes away mid-drag is not released).
  ~SliderTouchOverlay();
  SliderTouchOverlay(const SliderTouchOverlay&) = delete;
  SliderTouchOverlay& operator=(const SliderTouchOverlay&) = delete;

  // Every frame: the slider it serves, whether it is enabled, its size.
  void update(Json* element, bool enabled, double trackWidth, double trackHeight);
  // Every frame: the scroll positions of the scrolling elements around the
  // slider. A drag holds them still, so that it moves the slider and not
  // the list.
  void setEnclosingScrolls(std::vector<std::weak_ptr<ScrollState>> scrolls) {
    _enclosingScrolls = std::move(scrolls);
  }

  // `primary`: a touch, or the primary mouse button. Returns whether a drag began.
  bool pointerDown(long pointerId, double x, double y, bool primary);
  void pointerMove(long pointerId, double x, double y);
  void pointerUp(long pointerId);
  void pointerCancel(long pointerId) { pointerUp(pointerId); }

  bool dragging() const { return _dragging; }
  std::optional<long> activePointer() const { return _activePointer; }

 private:
  struct TrackPoint {
    double x = 0, y = 0;
  };
  TrackPoint _trackLocal(double x, double y) const;
  void _beginDrag(const TrackPoint& p);
  void _endDrag();
  void _setValueFromLocal(const TrackPoint& p);
  void _holdParentScrolls();
  const Json& _trackStyle() const;
  std::string _sliderType() const;
  double _ratio() const;

  CanvasRunner& _runner;
  std::function<void()> _onChanged;
  Json* _element = nullptr;
  bool _enabled = true;
  double _width = 0, _height = 0;

  bool _dragging = false;
  std::optional<long> _activePointer;
  std::vector<std::weak_ptr<ScrollState>> _enclosingScrolls;
  std::vector<ScrollHold> _scrollHolds;  // let go when the drag ends or the overlay goes
  // The press and release runs belong to the runner; these are only the
  // waits for them, which end with the overlay.
  TaskScope _tasks;
};

}  // namespace qen
