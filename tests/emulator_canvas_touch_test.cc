/*
 * Sends pointer events to an EmulatorCanvas and checks which element reacts, what is written into
 * the page document and which calls reach the runner. A test builds a small page from boxes, wraps
 * it in a CanvasHarness and renders it before the first pointerDown. Results are then read from
 * two places: the press flag and state kept in h.document, and the texts in h.runner.calls, which
 * fill up while runUntil waits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/canvas_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

// A button beneath (at 0,0 100x100) and one element over it, described by
// its attributes and kind.
Json stacked(Json upperAttributes, const std::string& upperType = "button") {
  Json lower = box("lower", 0, 0, 100, 100, "#ff0000", {}, {{"Type Feedback", "Local"}});
  // State 1 copies state 0, so that a press has a state to switch to.
  lower["states"]["1"] = lower["states"]["0"];
  Json upper = box("upper", 0, 0, 100, 100, "#0000ff", {}, std::move(upperAttributes));
  upper["type"] = upperType;
  upper["states"]["1"] = upper["states"]["0"];
  return pageDocument(Json::array({lower, upper}), 400, 200);
}

bool pressed(CanvasHarness& h, const char* id) {
  // An element without the flag reads as not pressed. An unknown id gives false as well, so a
  // mistyped id would satisfy an expectation of false.
  for (auto& e : h.document["pages"][0]["elements"])
    if (e["id"] == id) return e.value("_is_pressed", false);
  return false;
}

}  // namespace

TEST(EmulatorCanvasTouch, WhoTakesATouch) {
  struct Case {
    const char* name;
    Json upperAttributes;
    const char* upperType;
    // True in all six cases, so the two flags below tell them apart: a disabled button swallows
    // the touch and leaves both false, while Touch 0 and Visible 0 let it through to lower.
    bool taken;
    bool lowerPressed;
    bool upperPressed;
  } cases[] = {
      {"enabled button", Json::object(), "button", true, false, true},
      {"disabled button blocks", {{"Enable", "0"}}, "button", true, false, false},
      {"touch 0 passes through", {{"Touch", "0"}}, "button", true, true, false},
      {"invisible takes nothing", {{"Visible", "0"}}, "button", true, true, false},
      {"other kinds are pressable", Json::object(), "motion", true, false, true},
      {"slider box goes to its overlay", Json::object(), "slider", true, false, false},
  };
  for (const auto& c : cases) {
    CanvasHarness h(stacked(c.upperAttributes, c.upperType));
    h.render();
    EXPECT_EQ(h.canvas.pointerDown(1, 50, 50, EmulatorCanvas::PointerKind::touch, 0), c.taken) << c.name;
    EXPECT_EQ(pressed(h, "lower"), c.lowerPressed) << c.name;
    EXPECT_EQ(pressed(h, "upper"), c.upperPressed) << c.name;
  }
}

TEST(EmulatorCanvasTouch, ChildrenOfAnElementThatTakesNoTouchesPassThemOn) {
  Json lower = box("lower", 0, 0, 200, 200, "#ff0000");
  Json parent = box("parent", 0, 0, 50, 50, "#00ff00", {}, {{"Touch", "0"}});
  parent["children"] = Json::array({box("child", 100, 100, 50, 50, "#0000ff")});
  CanvasHarness h(pageDocument(Json::array({lower, parent}), 200, 200));
  h.render();
  // The point lies in the child (100..150) but outside the parent's own 50 x 50 box, so lower is
  // reached only if the parent's Touch 0 holds for its child too.
  h.canvas.pointerDown(1, 120, 120, EmulatorCanvas::PointerKind::touch, 0);
  EXPECT_TRUE(pressed(h, "lower"));
}

TEST(EmulatorCanvasTouch, SliderOverlayCoversTheBoxGrownByItsMargin) {
  // The box spans 100..300 x 100..140, and a margin of 32 on each side gives the overlay. A touch
  // at x 70 misses the box but hits the overlay; at x 66 it misses both.
  Json slider = box("s", 100, 100, 200, 40, "#888888");
  slider["type"] = "slider";
  Json below = box("below", 0, 0, 400, 300, "#ffffff");
  CanvasHarness h(pageDocument(Json::array({below, slider}), 400, 300));
  h.render();
  // The overlay spans 68..332 x 68..172.
  EXPECT_TRUE(h.canvas.pointerDown(1, 70, 70, EmulatorCanvas::PointerKind::touch, 0));
  EXPECT_FALSE(pressed(h, "below"));
  h.canvas.pointerUp(1);
  h.canvas.pointerDown(2, 66, 70, EmulatorCanvas::PointerKind::touch, 0);
  EXPECT_TRUE(pressed(h, "below"));
}

TEST(EmulatorCanvasTouch, PressAndReleaseStepsInOrderWithTheHoldTime) {
  Json button = box("b", 0, 0, 100, 100, "#ff0000");
  button["states"]["1"] = button["states"]["0"];
  button["action1"] = Json::array({{{"name", "down"}}});
  button["action0"] = Json::array({{{"name", "up"}}});
  CanvasHarness h(pageDocument(Json::array({button}), 200, 100));
  h.render();
  // Drops what was recorded so far, so that the list compared below starts with the press.
  h.runner.calls.clear();
  h.canvas.pointerDown(7, 10, 10, EmulatorCanvas::PointerKind::mouse, 1);
  Json& e = h.document["pages"][0]["elements"][0];
  EXPECT_EQ(e["_is_pressed"], true);
  ASSERT_TRUE(e["_press_time"].is_number_integer());
  // The press makes two calls, feedback and the down action. Waiting for both keeps them ahead of
  // the release, which brings the total to four.
  runUntil([&] { return h.runner.calls.size() >= 2; });
  EXPECT_EQ(e["current_state"], "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a measurable hold
  h.canvas.pointerUp(7);
  runUntil([&] { return h.runner.calls.size() >= 4; });
  EXPECT_EQ(h.runner.calls, (std::vector<std::string>{"feedback b 1", "run b down", "run b up", "feedback b 0"}));
  EXPECT_EQ(e["_is_pressed"], false);
  EXPECT_GE(std::stoll(e["attributes"]["Time"].get<std::string>()), 30);
  EXPECT_EQ(e["current_state"], "0");
}

TEST(EmulatorCanvasTouch, LinkFeedbackElementsShowNoLocalState) {
  Json button = box("b", 0, 0, 100, 100, "#ff0000", {}, {{"Type Feedback", "LinkID"}});
  button["states"]["1"] = button["states"]["0"];
  CanvasHarness h(pageDocument(Json::array({button}), 200, 100));
  h.render();
  h.runner.calls.clear();
  h.canvas.pointerDown(1, 10, 10, EmulatorCanvas::PointerKind::touch, 0);
  h.canvas.pointerUp(1);
  runUntil([&] { return h.runner.calls.size() >= 2; });
  // Press and release still run once each, without a feedback call. No action name follows b
  // because this button has no actions.
  EXPECT_EQ(h.runner.calls, (std::vector<std::string>{"run b", "run b"}));
}
