#pragma once

#include <string>
#include <utility>

#include "core/document.h"

namespace qen {

// Rectangle as (left, top, right, bottom).
struct RectLTRB {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool operator==(const RectLTRB&) const = default;
};

// Arithmetic shared by everything that handles sliders.
class SliderHelpers {
 public:
  static double parseSliderNum(const Json* value, double fallback);
  // (up limit, down limit) from the track state.
  static std::pair<double, double> sliderLimitsFromElement(const Json& slider);
  static double sliderStepFromElement(const Json& slider);
  static double clampSlider(double a, double b, double x);
  static double sliderRatio(double down, double up, double x);
  static double valueFromRatio(double down, double up, double ratio);
  static double snapSliderToStep(double value, double down, double up, double step);
  static std::string formatSliderValue(double x);
  static std::string sliderLiveValueForLinkId(const Json& slider);

  static void normalizeSlidersInProject(Json& project);
  static void normalizeSliderRangeInElementData(Json& element);
};

// The knob in the track's own coordinates.
RectLTRB sliderKnobRectInTrack(const std::string& orientation, double trackWidth, double trackHeight,
                               const Json& trackStyle, double ratio);

}  // namespace qen
