/*
 * Checks that a canvas which repaints or rebuilds a part of a page ends up with the same picture
 * as one that starts afresh. The tests render a page, edit the harness's document, render another
 * frame and compare its pixels with a new harness made from the edited document. The first group
 * also checks how far the damage reaches, the second whether a redraw requested through the
 * registry was built in part and which element takes a touch.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/canvas_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

// Three boxes in a row on a 400 x 200 page; the middle one has a child.
Json threeBoxes() {
  // The boxes span 10 to 110, 150 to 250 and 290 to 390, so gaps of 40 separate damage around the
  // middle one from its neighbours. The child's position counts from its parent.
  Json middle = box("b", 150, 50, 100, 100, "#00ff00");
  middle["children"] = Json::array({box("child", 10, 10, 20, 20, "#000000")});
  return pageDocument(Json::array({box("a", 10, 50, 100, 100, "#ff0000"), middle,
                                   box("c", 290, 50, 100, 100, "#0000ff")}),
                      400, 200);
}

// For whatever, the extent of the damage is left open; it must still not be empty, and the final
// pixels must match.
enum class Area { middleBox, wholeScreen, whatever };

struct DamageCase {
  const char* name;
  std::function<void(Json& page)> change;
  Area area;
};

class FrameDamage : public ::testing::TestWithParam<DamageCase> {};

}  // namespace

TEST_P(FrameDamage, RepaintsWhatChangedAndEndsAsAFreshPaint) {
  const DamageCase& c = GetParam();
  CanvasHarness h(threeBoxes());
  h.render();
  c.change(h.document["pages"][0]);
  h.canvas.renderFrame();
  ASSERT_FALSE(h.canvas.lastDamage().empty()) << c.name;
  // Starting inside out, at 400 and 0, lets the first rectangle set both ends. The loop then
  // widens them to the horizontal reach of all rectangles.
  int x0 = 400, x1 = 0;
  for (const auto& r : h.canvas.lastDamage()) {
    x0 = std::min(x0, r.x);
    x1 = std::max(x1, r.x + r.width);
  }
  if (c.area == Area::wholeScreen) {
    EXPECT_EQ(x0, 0) << c.name;
    EXPECT_EQ(x1, 400) << c.name;
  } else if (c.area == Area::middleBox) {
    // Only around the middle box (150..250, and a pixel of room).
    EXPECT_GE(x0, 148) << c.name;
    EXPECT_LE(x1, 252) << c.name;
  }
  CanvasHarness fresh(h.document);
  fresh.render();
  EXPECT_TRUE(fresh.pixels() == h.pixels()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDamage,
    ::testing::Values(
        DamageCase{"hidden", [](Json& p) { p["elements"][1]["attributes"] = {{"Visible", "0"}}; }, Area::middleBox},
        DamageCase{"child hidden",
                   [](Json& p) { p["elements"][1]["children"][0]["attributes"] = {{"Visible", "0"}}; }, Area::middleBox},
        DamageCase{"new element",
                   [](Json& p) { p["elements"][1]["children"].push_back(box("new", 50, 50, 20, 20, "#ffff00")); },
                   Area::middleBox},
        DamageCase{"drawn in another order",
                   [](Json& p) { p["elements"][0]["states"]["0"]["z-index"] = "5"; }, Area::whatever},
        DamageCase{"faded with its child",
                   [](Json& p) { p["elements"][1]["states"]["0"]["opacity"] = "0.5"; }, Area::wholeScreen}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so "child hidden"
      // becomes "child_hidden".
      std::string name = info.param.name;
      for (auto& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// ---------------------------------------------------------------- one element redrawn

namespace {

struct ElementRedrawCase {
  const char* name;
  const char* redrawn;  // the id whose registry entry asks for the redraw
  std::function<void(Json& page)> change;
  bool builtInPart;  // only that element's nodes could be built again
};

class ElementRedraw : public ::testing::TestWithParam<ElementRedrawCase> {};

// Gives "" where no element takes the touch, so empty spots can be compared between two canvases
// too.
std::string idAt(const CanvasHarness& h, double x, double y) {
  Json* element = h.canvas.elementAt(x, y);
  return element ? doc::text(doc::member(*element, "id")) : "";
}

}  // namespace

TEST_P(ElementRedraw, DrawsAndTakesTouchesAsAWholeBuildWould) {
  const ElementRedrawCase& c = GetParam();
  Json document = threeBoxes();
  Json& page = document["pages"][0];
  // Copied before the colour and text are set, so both states share place and size, and switching
  // changes nothing but the look.
  page["elements"][1]["states"]["1"] = page["elements"][1]["states"]["0"];
  page["elements"][1]["states"]["1"]["background-color"] = "#ff00ff";
  page["elements"][1]["states"]["1"]["text"] = "On";
  // Values from the control link: showing the page keeps the state.
  page["elements"][1]["attributes"] = {{"Type Feedback", "LinkID"}};
  CanvasHarness h(document);
  h.render();
  c.change(h.document["pages"][0]);
  h.registry.refreshElement(c.redrawn);
  // The request must mark the canvas for drawing by itself; the frame is rendered after this
  // check.
  EXPECT_TRUE(h.dirty) << c.name;
  h.canvas.renderFrame();
  EXPECT_EQ(h.canvas.lastFrameBuiltInPart(), c.builtInPart) << c.name;

  CanvasHarness fresh(h.document);
  fresh.render();
  EXPECT_TRUE(fresh.pixels() == h.pixels()) << c.name;
  // 40 by 12 points, with rows at 45 and 155 just above and below the boxes, which span 50 to 150.
  // Touch areas left behind at an old place would show up here.
  for (double x = 5; x < 400; x += 10)
    for (double y = 45; y < 160; y += 10) ASSERT_EQ(idAt(h, x, y), idAt(fresh, x, y)) << c.name << " at " << x << "," << y;
}

// Changes of look, place, size or touch can be built in part. Hiding something or changing the
// drawing order takes a whole build.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementRedraw,
    ::testing::Values(
        ElementRedrawCase{"state switched", "b", [](Json& p) { p["elements"][1]["current_state"] = "1"; }, true},
        ElementRedrawCase{"moved and grown", "b",
                          [](Json& p) {
                            // 170 + 115 = 285, so the box leaves its old place and grows but still
                            // ends 5 short of its neighbour at 290.
                            p["elements"][1]["states"]["0"]["left"] = "170px";
                            p["elements"][1]["states"]["0"]["width"] = "115px";
                          },
                          true},
        ElementRedrawCase{"child recoloured", "child",
                          [](Json& p) { p["elements"][1]["children"][0]["states"]["0"]["background-color"] = "#ffff00"; },
                          true},
        ElementRedrawCase{"made untouchable", "b",
                          [](Json& p) { p["elements"][1]["attributes"]["Touch"] = "0"; }, true},
        ElementRedrawCase{"hidden", "b", [](Json& p) { p["elements"][1]["attributes"]["Visible"] = "0"; }, false},
        ElementRedrawCase{"child hidden", "b",
                          [](Json& p) { p["elements"][1]["children"][0]["attributes"] = {{"Visible", "0"}}; }, false},
        ElementRedrawCase{"drawn in another order", "a",
                          [](Json& p) { p["elements"][0]["states"]["0"]["z-index"] = "5"; }, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// A slider redrawn alone takes its touch overlay along.
TEST(ElementRedrawSlider, TheTouchOverlayFollowsTheSlider) {
  Json slider = box("s", 20, 20, 200, 40, "#336699", Json{{"slider-touch-size", "16px"}});
  slider["type"] = "slider";
  slider["states"]["1"] = slider["states"]["0"];
  // State 1 differs from state 0 in this alone: the slider moves from 20 to 60 and keeps its width
  // of 200.
  slider["states"]["1"]["left"] = "60px";
  slider["attributes"] = {{"Type Feedback", "LinkID"}};
  CanvasHarness h(pageDocument(Json::array({slider}), 400, 200));
  h.render();
  ASSERT_NE(h.canvas.sliderOverlay("emu-touch-p-0"), nullptr);
  h.document["pages"][0]["elements"][0]["current_state"] = "1";
  h.registry.refreshElement("s");
  h.canvas.renderFrame();
  EXPECT_TRUE(h.canvas.lastFrameBuiltInPart());
  CanvasHarness fresh(h.document);
  fresh.render();
  EXPECT_TRUE(fresh.pixels() == h.pixels());
  ASSERT_NE(h.canvas.sliderOverlay("emu-touch-p-0"), nullptr);
  // The overlay reaches 32 units beyond the slider: from 28 to 292 now.
  EXPECT_EQ(idAt(h, 10, 40), "");
  // Before the move the overlay reached from 20 - 32 = -12 to 220 + 32 = 252. It covered x = 10
  // but not x = 285, so an overlay left behind would fail at both points.
  EXPECT_EQ(idAt(h, 285, 40), "s");
  EXPECT_EQ(idAt(fresh, 10, 40), "");
  EXPECT_EQ(idAt(fresh, 285, 40), "s");
}
