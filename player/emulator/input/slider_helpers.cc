/*
 * Converts between a slider's value, its ratio along the track and its knob rectangle, and reads
 * the limits and step these need from the track state's style. The up limit may be smaller than
 * the down limit, so the arithmetic works with a signed span and clamps in either order.
 * Separately, the normalizing functions walk a whole project and give each slider's states one
 * common value for each limit and the step, so that it does not matter which state is read.
 */
#include "emulator/input/slider_helpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "core/text.h"
#include "emulator/scene/state_helpers.h"

namespace qen {

namespace {

constexpr std::string_view kAllStates = "All States";
constexpr double kDefaultUpLimit = 100;
constexpr double kDefaultDownLimit = 0;
constexpr double kDefaultStep = 1;
constexpr double kDefaultTouchSize = 20;

// The track state's style object, which carries the slider's settings.
const Json& trackStyleOf(const Json& slider) {
  // Missing or malformed levels become empty objects, so the callers get their defaults instead of
  // a null.
  const Json& states = doc::objectOrEmpty(doc::member(slider, "states"));
  return doc::objectOrEmpty(doc::member(states, StateHelpers::sliderTrackSplitStateKeys(states).first));
}

struct RangeKey {
  std::string_view key;
  std::string_view defaultText;
};

constexpr std::array<RangeKey, 3> kRangeKeys = {{
    {"slider-up-limit", "100"},
    {"slider-down-limit", "0"},
    {"slider-step", "1"},
}};

// The value every state should carry for `rangeKey`: the first one that differs
// from the default, else the first one found; null when no state has the key.
const Json* agreedRangeValue(const Json& states, const RangeKey& rangeKey) {
  // With "100", "250" and "300" as up limits the answer is "250": a value equal to the default
  // counts only when no state holds another one. The comparison is by text, not by number.
  const Json* first = nullptr;
  for (const auto& [stateKey, style] : states.items()) {
    if (stateKey == kAllStates) continue;
    const Json* value = doc::member(style, rangeKey.key);
    if (!value) continue;
    if (doc::text(*value) != rangeKey.defaultText) return value;
    if (!first) first = value;
  }
  return first;
}

// Visits the element before its children, by recursion, so sliders nested in containers are
// reached too.
void normalizeElementTree(Json& element) {
  if (!element.is_object()) return;
  SliderHelpers::normalizeSliderRangeInElementData(element);
  if (Json* children = doc::member(element, "children"); children && children->is_array())
    for (Json& child : *children) normalizeElementTree(child);
}

}  // namespace

double SliderHelpers::parseSliderNum(const Json* value, double fallback) { return doc::pxNumber(value, fallback); }

std::pair<double, double> SliderHelpers::sliderLimitsFromElement(const Json& slider) {
  const Json& track = trackStyleOf(slider);
  return {parseSliderNum(doc::member(track, "slider-up-limit"), kDefaultUpLimit),
          parseSliderNum(doc::member(track, "slider-down-limit"), kDefaultDownLimit)};
}

double SliderHelpers::sliderStepFromElement(const Json& slider) {
  // A zero or negative step would break the division in snapSliderToStep(), so it becomes the
  // default.
  double step = parseSliderNum(doc::member(trackStyleOf(slider), "slider-step"), kDefaultStep);
  return step > 0 ? step : kDefaultStep;
}

// The limits may come in either order.
double SliderHelpers::clampSlider(double a, double b, double x) {
  return std::max(std::min(a, b), std::min(x, std::max(a, b)));
}

double SliderHelpers::sliderRatio(double down, double up, double x) {
  double span = up - down;
  // Equal limits leave no span to divide by; the knob then rests at the down end.
  if (span == 0) return 0;
  // A reversed slider works too: down 100, up 0 and x 25 give -75 / -100 = 0.75.
  return std::clamp((x - down) / span, 0.0, 1.0);
}

double SliderHelpers::valueFromRatio(double down, double up, double ratio) {
  return clampSlider(up, down, down + ratio * (up - down));
}

double SliderHelpers::snapSliderToStep(double value, double down, double up, double step) {
  if (!(step > 0)) step = kDefaultStep;
  double limited = clampSlider(down, up, value);
  // Steps count from the down limit, so the up limit itself may lie between steps.
  double steps = std::round((limited - down) / step);
  // The clamp is needed again because rounding can pass the limit. From 0 to 10 in steps of 4, a
  // value of 10 is 2.5 steps, rounds to 3 and gives 12, which comes back to 10; a value of 9 gives
  // 8.
  return clampSlider(down, up, down + steps * step);
}

std::string SliderHelpers::formatSliderValue(double x) {
  double whole = std::round(x);
  // Hides the noise that ratio arithmetic leaves on whole values.
  if (std::fabs(x - whole) < 1e-9) return text::ecmaNumberText(whole);
  return text::ecmaNumberText(x);
}

std::string SliderHelpers::sliderLiveValueForLinkId(const Json& slider) {
  // An override is returned as it stands, neither clamped nor snapped to a step.
  if (auto overridden = doc::textIfPresent(doc::member(slider, "_slider_linkid_value_override"))) return *overridden;
  auto [up, down] = sliderLimitsFromElement(slider);
  const Json* value = doc::member(doc::member(slider, "attributes"), "Value");
  // A value that is missing or does not read counts as the down limit.
  double current = text::parseReal(doc::text(value)).value_or(down);
  return formatSliderValue(snapSliderToStep(current, down, up, sliderStepFromElement(slider)));
}

void SliderHelpers::normalizeSlidersInProject(Json& project) {
  Json* pages = doc::member(project, "pages");
  if (!pages || !pages->is_array()) return;
  for (Json& page : *pages) {
    Json* elements = doc::member(page, "elements");
    if (!elements || !elements->is_array()) continue;
    for (Json& element : *elements) normalizeElementTree(element);
  }
}

void SliderHelpers::normalizeSliderRangeInElementData(Json& element) {
  if (doc::text(doc::member(element, "type")) != "slider") return;
  Json* states = doc::member(element, "states");
  if (!states || !states->is_object()) return;
  for (const RangeKey& rangeKey : kRangeKeys) {
    const Json* agreed = agreedRangeValue(*states, rangeKey);
    // A key that no state carries is not added; readers use the default.
    if (!agreed) continue;
    const Json chosen = *agreed;  // copied: writing below may move the original
    // Also adds the key to states that lacked it. "All States" is neither read nor written.
    for (auto& [stateKey, style] : states->items())
      if (stateKey != kAllStates && style.is_object()) doc::set(style, rangeKey.key, chosen);
  }
}

RectLTRB sliderKnobRectInTrack(const std::string& orientation, double trackWidth, double trackHeight,
                               const Json& trackStyle, double ratio) {
  double thickness = StateHelpers::parsePx(doc::member(trackStyle, "slider-touch-size"), kDefaultTouchSize);
  // An empty rectangle means no knob, which sliderAcceptsPressAt() takes as nothing to press.
  if (thickness <= 0) return {};
  if (orientation == "Horizontal") {
    double height = std::max(thickness, trackHeight);
    // The knob's centre, not its edge, follows the ratio. On a track of 200 with a knob of 20,
    // ratio 0.25 gives 40 to 60, and ratio 0 lets half the knob stick out at -10.
    double left = trackWidth * ratio - thickness / 2;
    double top = (trackHeight - height) / 2;
    return {left, top, left + thickness, top + height};
  }
  double width = std::max(thickness, trackWidth);
  double left = (trackWidth - width) / 2;
  // Vertical ratios count from the bottom: at height 200, ratio 0.25 and thickness 20 the top is
  // 200 - 50 - 10 = 140.
  double top = trackHeight - ratio * trackHeight - thickness / 2;
  return {left, top, left + width, top + thickness};
}

}  // namespace qen
