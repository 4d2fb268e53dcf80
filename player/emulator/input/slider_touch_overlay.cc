/*
 * Turns pointer events into a drag that writes the slider's "Value" and starts its action lists.
 * update() must supply the element before any press counts, since the pointer handlers do nothing
 * without one. A press is moved into track coordinates, tested against the touch mode and then
 * begins the drag; moves of the same pointer write further values, and its lift ends the drag. The
 * pressed flag and press time live on the element itself, while the active pointer and the scroll
 * holds live in the overlay.
 */
#include "emulator/input/slider_touch_overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/text.h"
#include "emulator/live/element_links.h"
#include "emulator/input/emulator_custom_slider.h"
#include "emulator/input/slider_helpers.h"
#include "emulator/scene/state_helpers.h"

namespace qen {

namespace {

constexpr const char* kHorizontal = "Horizontal";

// Wall-clock time, which can be set back, so a measured hold may come out negative.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const Json& trackStyleOf(const Json& element) {
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  return doc::objectOrEmpty(doc::member(states, StateHelpers::sliderTrackSplitStateKeys(states).first));
}

}  // namespace

long long pressHoldMs(const Json& element) {
  const Json* pressTime = doc::member(element, "_press_time");
  if (!pressTime || !pressTime->is_number()) return 0;
  // About 30 000 years either way: far beyond any hold, far within range.
  constexpr double kBound = 1e15;
  double held = static_cast<double>(nowMs()) - pressTime->get<double>();
  // A NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(held)) return 0;
  return static_cast<long long>(std::clamp(held, -kBound, kBound));
}

SliderTouchMode sliderTouchModeFromProject(const Json& trackStyle) {
  std::string mode = text::toLower(text::trim(doc::textIfPresent(doc::member(trackStyle, "slider-type-touch"))
                                                  .value_or("Drag-and-Drop")));
  if (mode == "drag-and-drop") return SliderTouchMode::dragAndDrop;
  return SliderTouchMode::touchSlider;  // "touch-slider", and anything unknown
}

bool sliderAcceptsPressAt(const std::string& orientation, double x, double y, double trackWidth, double trackHeight,
                          const Json& trackStyle, double ratio) {
  // In touch-slider mode the knob's place does not matter, so its rectangle is not computed.
  if (sliderTouchModeFromProject(trackStyle) != SliderTouchMode::dragAndDrop) return true;
  RectLTRB knob = sliderKnobRectInTrack(orientation, trackWidth, trackHeight, trackStyle, ratio);
  if (!(knob.width() > 0) || !(knob.height() > 0)) return false;  // no knob to take
  const double slop = SliderTouchOverlay::kKnobSlop;
  // The left and top edges belong to the area, the right and bottom ones do not. A knob from 40 to
  // 60 takes presses from 25 up to, but not including, 75.
  return x >= knob.left - slop && x < knob.right + slop && y >= knob.top - slop && y < knob.bottom + slop;
}

SliderTouchOverlay::SliderTouchOverlay(CanvasRunner& runner, std::function<void()> onChanged)
    : _runner(runner), _onChanged(std::move(onChanged)) {}

SliderTouchOverlay::~SliderTouchOverlay() = default;

void SliderTouchOverlay::update(Json* element, bool enabled, double trackWidth, double trackHeight) {
  // Not owned: the pointer is used by every later event until the next update, so the element must
  // stay where it is or be replaced by null.
  _element = element;
  _enabled = enabled;
  _width = trackWidth;
  _height = trackHeight;
}

const Json& SliderTouchOverlay::_trackStyle() const { return trackStyleOf(*_element); }

std::string SliderTouchOverlay::_sliderType() const {
  return doc::textIfPresent(doc::member(_trackStyle(), "slider-type")).value_or(kHorizontal);
}

double SliderTouchOverlay::_ratio() const {
  auto [up, down] = SliderHelpers::sliderLimitsFromElement(*_element);
  const Json* value = doc::member(doc::member(*_element, "attributes"), "Value");
  double ratio = SliderHelpers::sliderRatio(down, up, text::parseReal(doc::text(value)).value_or(0));
  // Limits or a value that are not finite can make the ratio NaN, which would reach the knob's
  // coordinates.
  return std::isnan(ratio) ? 0 : std::clamp(ratio, 0.0, 1.0);
}

SliderTouchOverlay::TrackPoint SliderTouchOverlay::_trackLocal(double x, double y) const {
  // A finger in the margin acts as if it were on the nearest edge of the track.
  auto limit = [](double v, double hi) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, std::max(0.0, hi)); };
  // The area begins kMargin outside the track, so x = 20 is -12 on the track and becomes 0.
  return {limit(x - kMargin, _width), limit(y - kMargin, _height)};
}

// ---------------------------------------------------------------- pointers

bool SliderTouchOverlay::pointerDown(long pointerId, double x, double y, bool primary) {
  if (!_element || !primary) return false;
  TrackPoint p = _trackLocal(x, y);
  if (!sliderAcceptsPressAt(_sliderType(), p.x, p.y, _width, _height, _trackStyle(), _ratio())) return false;
  // A second finger that is accepted takes the drag over.
  _activePointer = pointerId;
  _beginDrag(p);
  return _dragging;
}

void SliderTouchOverlay::pointerMove(long pointerId, double x, double y) {
  if (!_element || _activePointer != pointerId) return;
  // The element's own flag is checked as well: if it is cleared during the drag, moves stop
  // changing the value.
  if (!_dragging || !doc::boolean(doc::member(*_element, "_is_pressed"))) return;
  _setValueFromLocal(_trackLocal(x, y));
  // Asked for after each move but not forced, unlike the call at the start of the drag. It follows
  // the write, so that it works from the new value.
  _tasks.spawn(_runner.fireSliderLinkIdActions(_element, false), "[qen-r] slider press actions: ");
}

void SliderTouchOverlay::pointerUp(long pointerId) {
  if (!_element || _activePointer != pointerId) return;
  _endDrag();
}

// ---------------------------------------------------------------- drags

void SliderTouchOverlay::_beginDrag(const TrackPoint& p) {
  if (!_enabled) return;
  _dragging = true;
  _holdParentScrolls();
  doc::set(*_element, "_is_pressed", true);
  _runner.cancelSliderFbDelay(*_element);
  doc::set(*_element, "_press_time", nowMs());
  // Forgets what the last press recorded, so that this press does not start from an old value.
  _element->erase("_slider_last_linkid_value");
  // The value is written before the press run is asked for, so the run works with the position
  // under the finger.
  _setValueFromLocal(p);
  _tasks.spawn(_runner.fireSliderLinkIdActions(_element, true), "[qen-r] slider press actions: ");
}

void SliderTouchOverlay::_endDrag() {
  if (!_dragging) return;
  _dragging = false;
  _activePointer.reset();
  // The lists around the slider may scroll again from here, even when the slider has been disabled
  // during the drag.
  _scrollHolds.clear();
  // A slider disabled during its drag runs no release list and gets no "Time".
  if (!_enabled) return;
  doc::set(*_element, "_is_pressed", false);
  _element->erase("_slider_last_linkid_value");
  // Written before the release list starts, so its entries can read the hold time.
  ElementLinks::setAttribute(*_element, "Time", std::to_string(pressHoldMs(*_element)));

  Json* list = doc::member(*_element, "action0");
  // Must come before runActions(), which copies the entries at the call: an entry copied with a
  // per-press flag still set would be skipped.
  _runner.clearActionFlags(list);
  _tasks.spawn(_runner.runActions(list, _element, true), "[qen-r] slider release actions: ");
  if (_onChanged) _onChanged();
}

// One hold on each distinct scroll position around the slider; any scroll
// under way there stops.
void SliderTouchOverlay::_holdParentScrolls() {
  _scrollHolds.clear();
  std::vector<std::shared_ptr<ScrollState>> held;
  for (const auto& weak : _enclosingScrolls) {
    // A scroll position that has gone away in the meantime is passed over.
    auto state = weak.lock();
    if (!state || std::find(held.begin(), held.end(), state) != held.end()) continue;
    held.push_back(state);
    _scrollHolds.emplace_back(state);
  }
}

void SliderTouchOverlay::_setValueFromLocal(const TrackPoint& p) {
  double ratio = 0;
  // Any type other than "Horizontal" is treated as vertical.
  if (_sliderType() == kHorizontal)
    ratio = _width > 0 ? p.x / _width : 0;
  else
    ratio = _height > 0 ? (_height - p.y) / _height : 0;  // the top edge is the up end
  ratio = std::clamp(ratio, 0.0, 1.0);
  // With limits 0 and 100, a finger at y = 50 on a vertical track of 200 has ratio 0.75 and writes
  // 75.
  auto [up, down] = SliderHelpers::sliderLimitsFromElement(*_element);
  // Not stepped: the knob follows the finger smoothly.
  double value = SliderHelpers::valueFromRatio(down, up, ratio);
  ElementLinks::setAttribute(*_element, "Value", SliderHelpers::formatSliderValue(value));
  if (_onChanged) _onChanged();
}

}  // namespace qen
