#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/canvas_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

// Three boxes in a row on a 400 x 200 page; the middle one has a child.
Json threeBoxes() {
  Json middle = box("b", 150, 50, 100, 100, "#00ff00");
  middle["children"] = Json::array({box("child", 10, 10, 20, 20, "#000000")});
  return pageDocument(Json::array({box("a", 10, 50, 100, 100, "#ff0000"), middle,
                                   box("c", 290, 50, 100, 100, "#0000ff")}),
                      400, 200);
}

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
      std::string name = info.param.name;
      for (auto& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });
