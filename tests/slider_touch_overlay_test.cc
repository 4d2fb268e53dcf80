/*
 * Feeds finger events to a slider overlay on a running page and checks the element's value, the
 * updates sent over the link and the bookkeeping keys on the element. Rig starts a page with one
 * slider and hands that element to the overlay. Finger events change the value immediately, but
 * actions run through the runner, so link updates are compared after settle. The two free
 * functions that read the touch mode and accept a press are tested first, without a Rig.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/input/slider_touch_overlay.h"
#include "support/runner_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;
constexpr double M = SliderTouchOverlay::kMargin;

// A slider bound to LinkID 300 (local feedback): its press list sends its
// own position, its release list sends "up" to 301.
Json sliderPage(Json trackStyle, Json attributes = Json::object()) {
  Json slider = {{"id", "s"},
                 {"type", "slider"},
                 {"states", {{"0", std::move(trackStyle)}, {"1", Json::object()}}},
                 {"attributes", {{"Value", "0"}, {"LinkID", "300"}}},
                 {"action1", Json::array({Json{{"property", "Value"}, {"value", ""}}})},
                 {"action0", Json::array({Json{{"property", "Value"}, {"value", "up"}, {"link_id", "301"}}})}};
  // Written last, so a test's attributes add to or replace the defaults above.
  for (auto& [k, v] : attributes.items()) slider["attributes"][k] = v;
  return Json{{"pages", Json::array({Json{{"id", "p"}, {"elements", Json::array({slider})}}})}};
}

// The page must be started before update, which needs the live element. The overlay refers to the
// runner and its callback to this object, so h and changes are declared before overlay and outlive
// it, and a Rig must not be moved.
struct Rig {
  explicit Rig(Json trackStyle, double width = 100, double height = 40, bool enabled = true,
               Json attributes = Json::object())
      : h(sliderPage(std::move(trackStyle), std::move(attributes))),
        overlay(std::make_unique<SliderTouchOverlay>(*h.runner, [this] { ++changes; })) {
    h.start("p");
    overlay->update(&slider(), enabled, width, height);
  }
  Json& slider() { return h.element("s"); }
  std::string value() { return h.value("s"); }
  // Positions on the track (the overlay adds its margin).
  bool down(long finger, double x, double y = 20, bool primary = true) {
    return overlay->pointerDown(finger, x + M, y + M, primary);
  }
  void move(long finger, double x, double y = 20) { overlay->pointerMove(finger, x + M, y + M); }
  void up(long finger) { overlay->pointerUp(finger); }
  // Link updates come from action runs, so they are complete only when no run is active.
  void settle() { runUntil([&] { return h.runner->activeRunCount() == 0; }); }

  RunnerHarness h;
  int changes = 0;
  std::unique_ptr<SliderTouchOverlay> overlay;
};

const Json kTouchSlider = {{"slider-type-touch", "Touch-slider"}};

}  // namespace

TEST(SliderTouchMode, ReadFromTheTrackStyle) {
  struct Case {
    Json value;
    SliderTouchMode mode;
  } cases[] = {
      {Json(), SliderTouchMode::dragAndDrop},         {"Drag-and-Drop", SliderTouchMode::dragAndDrop},
      {" drag-AND-drop ", SliderTouchMode::dragAndDrop}, {"Touch-slider", SliderTouchMode::touchSlider},
      {"  TOUCH-SLIDER ", SliderTouchMode::touchSlider}, {"sideways", SliderTouchMode::touchSlider},
  };
  for (const auto& c : cases) {
    // A null in the table stands for an absent key, which gives drag-and-drop. Text is matched
    // without regard to case or outer spaces, and unknown text such as "sideways" gives
    // touch-slider, not the default for an absent key.
    Json style = Json::object();
    if (!c.value.is_null()) style["slider-type-touch"] = c.value;
    EXPECT_EQ(sliderTouchModeFromProject(style), c.mode) << c.value.dump();
  }
}

TEST(SliderTouchOverlay, DragAndDropTakesOnlyPressesNearTheKnob) {
  // A horizontal track 200 x 40 at ratio 0.5: the knob spans 90..110.
  struct Case {
    double x;
    Json touchSize;
    bool accepted;
  } cases[] = {
      {100, Json(), true}, {75, Json(), true},  {124.9, Json(), true}, {125, Json(), false},
      {150, Json(), false}, {50, Json(), false}, {100, "0", false},     {100, "-3px", false},
  };
  // The reach is 15 units on both sides of the knob, 75 up to but not including 125, so 124.9 is
  // taken and 125 is not. A size of zero or less leaves no knob to grab, and even a press at the
  // centre is refused.
  for (const auto& c : cases) {
    Json style = Json::object();
    if (!c.touchSize.is_null()) style["slider-touch-size"] = c.touchSize;
    EXPECT_EQ(sliderAcceptsPressAt("Horizontal", c.x, 20, 200, 40, style, 0.5), c.accepted)
        << c.x << " " << c.touchSize.dump();
  }
  EXPECT_TRUE(sliderAcceptsPressAt("Horizontal", 0, 0, 200, 40, {{"slider-touch-size", "0"}, {"slider-type-touch", "Touch-slider"}}, 0.5))
      << "touch-slider mode needs no knob";
}

TEST(SliderTouchOverlay, APressFarFromTheKnobStartsNothing) {
  Rig rig(Json::object(), 200, 40);  // value 0: the knob sits at 0
  // The knob spans -10 to 10 here, so its reach ends at 25: 40 is too far and 12 is close enough.
  EXPECT_FALSE(rig.down(1, 40));
  rig.settle();
  EXPECT_EQ(rig.value(), "0");
  EXPECT_TRUE(rig.h.link.updates.empty());
  EXPECT_TRUE(rig.down(2, 12)) << "within 15 units of the knob's edge";
  EXPECT_TRUE(rig.overlay->dragging());
}

TEST(SliderTouchOverlay, TouchSliderJumpsToTheFingerMarginIncluded) {
  struct Case {
    const char* orientation;
    double width, height, x, y;
    std::string value;
  } cases[] = {
      {"Horizontal", 200, 40, 50, 20, "25"},  {"Horizontal", 200, 40, -20, 20, "0"},
      {"Horizontal", 200, 40, 230, 20, "100"}, {"Vertical", 40, 200, 20, 50, "75"},
      {"Vertical", 40, 200, 20, 250, "0"},
  };
  // The finger's place becomes the value: 50 of 200 is 25. Places beyond the track are held at its
  // ends. Vertical tracks count from the bottom, so 50 from the top is 75.
  for (const auto& c : cases) {
    Json style = kTouchSlider;
    style["slider-type"] = c.orientation;
    Rig rig(style, c.width, c.height);
    EXPECT_TRUE(rig.down(1, c.x, c.y));
    EXPECT_EQ(rig.value(), c.value) << c.orientation << " " << c.x << "," << c.y;
    rig.settle();
    EXPECT_EQ(rig.h.link.updates, (Sent{{"300", c.value}})) << "the press actions run at once";
  }
}

TEST(SliderTouchOverlay, PressActionsRunOncePerStepCrossedWithTheSteppedValue) {
  Json style = kTouchSlider;
  style["slider-step"] = "10";
  // Waiting for the control system's echo: the press list only sends, so the
  // attribute keeps what the finger set.
  Rig rig(style, 100, 40, true, {{"Type Feedback", "LinkID"}});  // track x equals the value
  rig.down(1, 12);
  rig.settle();
  // The press at 12 sent 10. 14 still rounds to 10 and sends nothing, 17 rounds to 20 and 26 to
  // 30.
  for (double x : {14.0, 17.0, 26.0}) {
    rig.move(1, x);
    rig.settle();
  }
  EXPECT_EQ(rig.h.link.updates, (Sent{{"300", "10"}, {"300", "20"}, {"300", "30"}}));
  EXPECT_EQ(rig.value(), "26") << "the knob follows the finger unstepped";
  // Holds the last stepped value as a number, 30, not the finger's 26.
  EXPECT_EQ(rig.slider()["_slider_last_linkid_value"], 30.0);
  EXPECT_FALSE(rig.slider().contains("_slider_linkid_value_override"));
}

TEST(SliderTouchOverlay, WithLocalFeedbackThePressListShowsTheSteppedValue) {
  Json style = kTouchSlider;
  style["slider-step"] = "10";
  Rig rig(style, 100, 40);
  rig.down(1, 12);
  rig.move(1, 26);
  rig.settle();
  EXPECT_EQ(rig.h.link.updates, (Sent{{"300", "10"}, {"300", "30"}}));
  EXPECT_EQ(rig.value(), "30") << "the value sent is also shown";
  // 27 rounds to 30 again, so no step is crossed and no press action runs to overwrite it.
  rig.move(1, 27);
  EXPECT_EQ(rig.value(), "27") << "until the finger moves again";
}

TEST(SliderTouchOverlay, ReleaseRunsTheReleaseListOnceWithTheHoldTime) {
  Rig rig(kTouchSlider);
  rig.down(1, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  rig.up(1);
  // The finger is no longer down, so this second release must add neither an update nor a new run.
  rig.up(1);
  rig.settle();
  EXPECT_EQ(rig.h.link.updates, (Sent{{"300", "50"}, {"301", "up"}}));
  // The hold time is stored as text in milliseconds.
  EXPECT_GE(std::stoll(rig.slider()["attributes"]["Time"].get<std::string>()), 120);
  EXPECT_EQ(rig.slider()["_is_pressed"], false);
  // The remembered step ends with the press, so the next press starts without one.
  EXPECT_FALSE(rig.slider().contains("_slider_last_linkid_value"));
  EXPECT_FALSE(rig.overlay->dragging());
}

TEST(SliderTouchOverlay, ADisabledSliderNeitherMovesNorRunsActions) {
  // A press at 5 would be accepted in both modes, since the knob at value 0 reaches to 25. Only
  // the disabled state can refuse it.
  for (const Json& style : {kTouchSlider, Json::object()}) {
    Rig rig(style, 100, 40, false);
    rig.down(1, 5);
    rig.move(1, 60);
    rig.up(1);
    rig.settle();
    EXPECT_EQ(rig.value(), "0");
    EXPECT_TRUE(rig.h.link.updates.empty());
    EXPECT_FALSE(rig.slider()["attributes"].contains("Time"));
    EXPECT_EQ(rig.changes, 0);
  }
}

TEST(SliderTouchOverlay, OnlyThePrimaryButtonPresses) {
  Rig rig(kTouchSlider);
  // Touch-slider mode takes a press anywhere, so the refusal can only come from the button.
  EXPECT_FALSE(rig.down(1, 50, 20, false));
  rig.settle();
  EXPECT_EQ(rig.value(), "0");
  EXPECT_TRUE(rig.h.link.updates.empty());
}

TEST(SliderTouchOverlay, ASecondFingerTakesTheDragOver) {
  Rig rig(kTouchSlider);
  rig.down(1, 10);
  rig.down(2, 80);
  EXPECT_EQ(rig.overlay->activePointer(), 2);
  rig.move(1, 30);
  EXPECT_EQ(rig.value(), "80") << "the first finger is ignored";
  // The first finger lost the drag when the second came down, so lifting it neither ends the drag
  // nor runs the release list.
  rig.up(1);
  EXPECT_TRUE(rig.overlay->dragging());
  rig.move(2, 90);
  EXPECT_EQ(rig.value(), "90");
  rig.up(2);
  rig.settle();
  EXPECT_FALSE(rig.overlay->dragging());
  // There is no 30 from the ignored move, and a single "up", sent when the second finger lifts.
  EXPECT_EQ(rig.h.link.updates, (Sent{{"300", "10"}, {"300", "80"}, {"300", "90"}, {"301", "up"}}));
}

TEST(SliderTouchOverlay, ADragDropsAValueHeldBackFromTheControlLink) {
  Json style = kTouchSlider;
  style["delay_fb"] = "100";
  Rig rig(style, 100, 40, true, {{"Type Feedback", "LinkID"}});
  // The delay_fb setting holds this incoming 70 back instead of showing it, which leaves one
  // pending value for the press to discard.
  rig.h.apply(Json{{"protocol", "vesk_api_v1"}, {"link_id", "300"}, {"value", "70"}});
  EXPECT_EQ(rig.h.runner->pendingSliderFeedbackCount(), 1u);
  rig.down(1, 20);
  EXPECT_EQ(rig.h.runner->pendingSliderFeedbackCount(), 0u);
  // Runs past the hold, so a 70 that was merely postponed would show up in place of the finger's
  // 20.
  runFor(200);
  EXPECT_EQ(rig.value(), "20");
}

TEST(SliderTouchOverlay, GoingAwayMidDragRunsNoReleaseActions) {
  Rig rig(kTouchSlider);
  rig.down(1, 50);
  // The press actions must finish first; otherwise their update could arrive after the copy and
  // look like a release action.
  rig.settle();
  Sent before = rig.h.link.updates;
  rig.overlay.reset();  // its page was left; the runner stays
  runFor(50);
  EXPECT_EQ(rig.h.link.updates, before);
  // Only a release clears the flag, and destroying the overlay is not a release.
  EXPECT_EQ(rig.slider()["_is_pressed"], true);
}
