/*
 * Checks the slider calculations as plain functions over JSON and numbers, without a running page.
 * The path goes from reading limits and step out of the track state, through ratio, clamping and
 * snapping, to the text sent for a link and the knob's rectangle. The closing tests cover
 * normalization, which edits element data in place so that the states of a slider agree on their
 * range. Most tests are tables, and a failing row is identified by its name, input or numbers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emulator/input/slider_helpers.h"

using qen::Json;
using qen::RectLTRB;
using qen::SliderHelpers;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// A slider whose track state "0" holds `trackStyle`.
Json sliderWithTrack(const char* trackStyle, const char* attributes = "{}") {
  Json slider = Json::object();
  slider["type"] = "slider";
  slider["states"] = Json::object({{"0", parse(trackStyle)}, {"1", Json::object()}});
  slider["attributes"] = parse(attributes);
  return slider;
}

TEST(SliderHelpersTest, DefaultsWithoutSliderKeys) {
  // Covers both ways of having no settings: no states at all, and a track state that is present
  // but empty.
  for (const Json& slider : {parse(R"({"type": "slider"})"), sliderWithTrack("{}")}) {
    // The pair is (up, down), the reverse of the argument order that sliderRatio and
    // valueFromRatio take.
    EXPECT_EQ(SliderHelpers::sliderLimitsFromElement(slider), std::make_pair(100.0, 0.0));
    EXPECT_DOUBLE_EQ(SliderHelpers::sliderStepFromElement(slider), 1);
  }
  // With no size given the knob is 20 wide. Its centre is 0.5 * 200 = 100, hence 90 to 110.
  EXPECT_EQ(qen::sliderKnobRectInTrack("Horizontal", 200, 40, Json::object(), 0.5), (RectLTRB{90, 0, 110, 40}));
}

TEST(SliderHelpersTest, ParseSliderNum) {
  // Text may carry spaces and a px suffix. Anything that is not a number yields the fallback, and
  // true is not read as 1.
  const std::vector<std::pair<const char*, double>> cases = {
      {R"("50px")", 50}, {R"("abc")", -1}, {"null", -1}, {"12", 12}, {R"(" 7 px ")", 7}, {"2.5", 2.5}, {"true", -1},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    Json parsed = parse(value);
    EXPECT_DOUBLE_EQ(SliderHelpers::parseSliderNum(&parsed, -1), expected);
  }
  EXPECT_DOUBLE_EQ(SliderHelpers::parseSliderNum(nullptr, 9), 9);
}

TEST(SliderHelpersTest, LimitsAndStepComeFromTrackState) {
  struct Case {
    const char* slider;
    double up, down, step;
  };
  // Each key falls back by itself: an unreadable upper limit becomes 100 while the "-20" beside it
  // still counts. A step of zero or less becomes 1. Limits of 0 up and 255 down stay reversed,
  // because a slider may run backwards.
  const std::vector<Case> cases = {
      {R"({"states": {"0": {"slider-up-limit": "50px"}}})", 50, 0, 1},
      {R"({"states": {"0": {"slider-up-limit": "abc", "slider-down-limit": "-20"}}})", 100, -20, 1},
      {R"({"states": {"0": {"slider-step": 0}}})", 100, 0, 1},
      {R"({"states": {"0": {"slider-step": "-2"}}})", 100, 0, 1},
      {R"({"states": {"0": {"slider-step": "abc"}}})", 100, 0, 1},
      {R"({"states": {"0": {"slider-step": "0.5"}}})", 100, 0, 0.5},
      {R"({"states": {"0": {"slider-up-limit": 0, "slider-down-limit": 255}}})", 0, 255, 1},
      // states "1" and "2": the track is "1"; the fill state's settings are not read
      {R"({"states": {"1": {"slider-up-limit": 10}, "2": {"slider-up-limit": 99, "slider-step": 5}}})", 10, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slider);
    Json slider = parse(c.slider);
    EXPECT_EQ(SliderHelpers::sliderLimitsFromElement(slider), std::make_pair(c.up, c.down));
    EXPECT_DOUBLE_EQ(SliderHelpers::sliderStepFromElement(slider), c.step);
  }
}

TEST(SliderHelpersTest, ClampRatioAndValueFromRatio) {
  struct Case {
    double a, b, x, expected;
  };
  // The limits may come in either order, so 150 is cut to 100 both for (100, 0) and for (0, 100).
  for (const Case& c : std::vector<Case>{{100, 0, 150, 100}, {0, 100, 150, 100}, {0, 100, -5, 0}, {0, 100, 50, 50}}) {
    EXPECT_DOUBLE_EQ(SliderHelpers::clampSlider(c.a, c.b, c.x), c.expected) << c.a << " " << c.b << " " << c.x;
  }
  // (down, up, value, ratio)
  for (const Case& c : std::vector<Case>{
           {0, 100, 25, 0.25}, {50, 50, 70, 0}, {100, 0, 25, 0.75}, {0, 100, 150, 1}, {0, 100, -10, 0}}) {
    // Equal limits give 0 instead of a division by zero. Reversed limits work with the same
    // formula: (25 - 100) / (0 - 100) = 0.75.
    EXPECT_DOUBLE_EQ(SliderHelpers::sliderRatio(c.a, c.b, c.x), c.expected) << c.a << " " << c.b << " " << c.x;
  }
  // (down, up, ratio, value)
  for (const Case& c : std::vector<Case>{{0, 100, 0.25, 25}, {100, 0, 0.25, 75}, {0, 100, 1.5, 100}, {0, 100, -1, 0}}) {
    // The ratio is held to 0..1, so 1.5 gives the upper limit. Reversed: 100 + 0.25 * (0 - 100) =
    // 75.
    EXPECT_DOUBLE_EQ(SliderHelpers::valueFromRatio(c.a, c.b, c.x), c.expected) << c.a << " " << c.b << " " << c.x;
  }
}

TEST(SliderHelpersTest, SnapSliderToStepCountsFromDownLimit) {
  struct Case {
    double value, down, up, step, expected;
  };
  // Steps count from the down limit, not from zero: 99 in 5..100 by 10 is 9.4 steps, rounded to 9,
  // giving 95. Halves go up, as 37.5 by 5 gives 40. 100 would land on 105 and is held at the
  // limit. A step of zero or less leaves the value unsnapped. In the reversed row, 30 lies 2.8
  // steps below 100, so 3 steps give 25.
  const std::vector<Case> cases = {
      {37, 0, 100, 5, 35},  {37.5, 0, 100, 5, 40}, {37, 0, 100, 0, 37},  {37, 0, 100, -3, 37},
      {99, 5, 100, 10, 95}, {100, 5, 100, 10, 100}, {150, 0, 100, 1, 100}, {-2.5, -10, 0, 5, 0},
      {30, 100, 0, 25, 25},  // reversed limits: steps from 100 downwards
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SliderHelpers::snapSliderToStep(c.value, c.down, c.up, c.step), c.expected)
        << c.value << " in " << c.down << ".." << c.up << " step " << c.step;
  }
}

TEST(SliderHelpersTest, FormatSliderValue) {
  // Values within a tiny distance of a whole number print as that number, and negative zero loses
  // its sign. Others use the shortest digits that read back as the same double. Exponents carry no
  // padding, so 1e-7 is not written as 1e-07.
  const std::vector<std::pair<double, const char*>> cases = {
      {40.0000000001, "40"}, {37.5, "37.5"},  {1.0 / 3, "0.3333333333333333"}, {100.0 / 3, "33.333333333333336"},
      {-3, "-3"},            {-0.0, "0"},     {0.1, "0.1"},                    {1e-7, "1e-7"},
      {1e21, "1e+21"},       {-2.9999999999, "-3"}, {0, "0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(SliderHelpers::formatSliderValue(value), expected) << value;
  }
}

TEST(SliderHelpersTest, LiveValueForLinkId) {
  struct Case {
    const char* name;
    Json slider;
    const char* expected;
  };
  // Takes the slider by value, so each row gets its own copy with the override added.
  auto withOverride = [](Json slider, Json value) {
    slider["_slider_linkid_value_override"] = std::move(value);
    return slider;
  };
  // An override comes first and is returned as text whether stored as text or number. Otherwise
  // the Value attribute is limited and snapped: 37 by 5 gives 35, and 2.3 by 0.5 is 4.6 steps, so
  // 2.5. An absent or unreadable value counts as the down limit, not as zero.
  const std::vector<Case> cases = {
      {"override wins", withOverride(sliderWithTrack("{}", R"({"Value": "10"})"), "55"), "55"},
      {"numeric override", withOverride(sliderWithTrack("{}", R"({"Value": "10"})"), 55), "55"},
      {"stepped value", sliderWithTrack("{}", R"({"Value": "42.4"})"), "42"},
      {"step 5", sliderWithTrack(R"({"slider-step": 5})", R"({"Value": "37"})"), "35"},
      {"absent value gives down limit", sliderWithTrack(R"({"slider-down-limit": 10})"), "10"},
      {"unreadable value gives down limit", sliderWithTrack(R"({"slider-down-limit": 10})", R"({"Value": "abc"})"), "10"},
      {"limited to range", sliderWithTrack("{}", R"({"Value": 150})"), "100"},
      {"fractional step", sliderWithTrack(R"({"slider-step": "0.5"})", R"({"Value": "2.3"})"), "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SliderHelpers::sliderLiveValueForLinkId(c.slider), c.expected);
  }
}

TEST(SliderHelpersTest, KnobRectInTrack) {
  struct Case {
    const char* name;
    const char* orientation;
    double width, height;
    const char* trackStyle;
    double ratio;
    RectLTRB expected;
  };
  // The knob is centred on the ratio, so at either end half of it lies outside the track. Vertical
  // tracks count from the bottom: ratio 0.25 of 200 puts the centre at 150 from the top, hence 140
  // to 160. Across the track the knob covers the larger of track and knob size; 60 on a track of
  // 40 gives -10 to 50. Orientation is compared with case, so "horizontal" is laid out as
  // vertical. A size of zero or less gives an empty rectangle, an unreadable one 20.
  const std::vector<Case> cases = {
      {"horizontal middle", "Horizontal", 200, 40, R"({"slider-touch-size": 20})", 0.5, {90, 0, 110, 40}},
      {"knob thicker than track", "Horizontal", 200, 40, R"({"slider-touch-size": "60px"})", 0.5, {70, -10, 130, 50}},
      {"horizontal start overhangs", "Horizontal", 200, 40, "{}", 0, {-10, 0, 10, 40}},
      {"vertical quarter", "Vertical", 40, 200, R"({"slider-touch-size": 20})", 0.25, {0, 140, 40, 160}},
      {"vertical top", "Vertical", 40, 200, "{}", 1, {0, -10, 40, 10}},
      {"other text is vertical", "horizontal", 40, 200, "{}", 0, {0, 190, 40, 210}},
      {"zero size: no knob", "Horizontal", 200, 40, R"({"slider-touch-size": 0})", 0.5, {}},
      {"negative size: no knob", "Vertical", 40, 200, R"({"slider-touch-size": "-5px"})", 0.5, {}},
      {"unreadable size gives 20", "Horizontal", 200, 40, R"({"slider-touch-size": "big"})", 0.5, {90, 0, 110, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RectLTRB knob = qen::sliderKnobRectInTrack(c.orientation, c.width, c.height, parse(c.trackStyle), c.ratio);
    // Edges are compared one by one, which allows for floating-point rounding and shows which edge
    // is off.
    EXPECT_DOUBLE_EQ(knob.left, c.expected.left);
    EXPECT_DOUBLE_EQ(knob.top, c.expected.top);
    EXPECT_DOUBLE_EQ(knob.right, c.expected.right);
    EXPECT_DOUBLE_EQ(knob.bottom, c.expected.bottom);
  }
}

TEST(SliderHelpersTest, NormalizeSliderRangeInElementData) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // For each range key one value is chosen and written to every state that is an object, also
  // where the key was absent. The first value that differs from the default wins, so "1", "5", "2"
  // gives "5" throughout; if all are defaults, the first is kept with its JSON type. "All States"
  // is neither a source nor a target: its 7 does not displace the 50. Only the element's own type
  // field marks a slider.
  const std::vector<Case> cases = {
      {"non-default wins",
       R"({"type": "slider", "states": {"0": {"slider-up-limit": "100"}, "1": {"slider-up-limit": 255}}})",
       R"({"type": "slider", "states": {"0": {"slider-up-limit": 255}, "1": {"slider-up-limit": 255}}})"},
      {"missing key is added",
       R"({"type": "slider", "states": {"0": {"slider-step": "1"}, "1": {}}})",
       R"({"type": "slider", "states": {"0": {"slider-step": "1"}, "1": {"slider-step": "1"}}})"},
      {"first of all-default values",
       R"({"type": "slider", "states": {"0": {"slider-down-limit": 0}, "1": {"slider-down-limit": "0"}}})",
       R"({"type": "slider", "states": {"0": {"slider-down-limit": 0}, "1": {"slider-down-limit": 0}}})"},
      {"first non-default in state order",
       R"({"type": "slider", "states": {"0": {"slider-step": "1"}, "1": {"slider-step": "5"}, "2": {"slider-step": "2"}}})",
       R"({"type": "slider", "states": {"0": {"slider-step": "5"}, "1": {"slider-step": "5"}, "2": {"slider-step": "5"}}})"},
      {"All States and non-objects left alone",
       R"({"type": "slider", "states": {"All States": {"slider-up-limit": 7}, "0": {}, "1": "flat", "2": {"slider-up-limit": 50}}})",
       R"({"type": "slider", "states": {"All States": {"slider-up-limit": 7}, "0": {"slider-up-limit": 50}, "1": "flat", "2": {"slider-up-limit": 50}}})"},
      {"button untouched",
       R"({"type": "button", "states": {"0": {"slider-up-limit": "100"}, "1": {"slider-up-limit": 255}}})",
       R"({"type": "button", "states": {"0": {"slider-up-limit": "100"}, "1": {"slider-up-limit": 255}}})"},
      {"Type attribute does not count",
       R"({"attributes": {"Type": "Slider"}, "states": {"0": {}, "1": {"slider-step": 5}}})",
       R"({"attributes": {"Type": "Slider"}, "states": {"0": {}, "1": {"slider-step": 5}}})"},
      {"states not an object", R"({"type": "slider", "states": []})", R"({"type": "slider", "states": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json element = parse(c.before);
    SliderHelpers::normalizeSliderRangeInElementData(element);
    // Comparing the whole element also catches changes to keys that should have been left alone.
    EXPECT_EQ(element, parse(c.after));
  }
}

TEST(SliderHelpersTest, NormalizeSlidersInProjectReachesNestedChildren) {
  // 100 is the default upper limit, so 9 from state "1" must replace it in state "0".
  const char* slider = R"({"type": "slider", "states": {"0": {"slider-up-limit": 100}, "1": {"slider-up-limit": 9}}})";
  Json project = Json::object();
  Json group = Json::object({{"children", Json::array({parse(slider)})}});
  // The walk has to get past a text entry, a page without elements and a page that is no object,
  // and still reach the slider inside the group.
  project["pages"] = Json::array(
      {Json::object({{"elements", Json::array({"text", parse(slider), group})}}), Json::object(), "not a page"});
  SliderHelpers::normalizeSlidersInProject(project);
  EXPECT_EQ(project["pages"][0]["elements"][1]["states"]["0"]["slider-up-limit"], 9);
  EXPECT_EQ(project["pages"][0]["elements"][2]["children"][0]["states"]["0"]["slider-up-limit"], 9);
  EXPECT_EQ(project["pages"][0]["elements"][0], "text");
}

}  // namespace
