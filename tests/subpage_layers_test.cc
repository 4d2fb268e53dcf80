// Sub-pages drawn over the current page: where each layer lands, how far its
// background reaches, which layer is on top and who takes a touch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/canvas_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

Json subpage(const std::string& id, const std::string& colour, Json geometry, Json elements = Json::array()) {
  Json page = {{"id", id}, {"name", id}, {"background_color", colour}, {"elements", std::move(elements)}};
  for (auto& [k, v] : geometry.items()) page[k] = v;
  return page;
}

// A 200x100 canvas: the page is green all over; "a" is a red 40x30 layer at
// 50,20 with a blue button at its corner and a yellow box beyond its right
// edge; "b" is a magenta 40x30 layer at 70,30 over part of "a"; "whole" has
// no geometry and covers the canvas in cyan; "glass" covers it too but has no
// background.
Json layeredDocument() {
  Json under = box("under", 0, 0, 200, 100, "#00ff00");
  Json doc = pageDocument(Json::array({under}), 200, 100);
  Json aButton = box("a-button", 0, 0, 10, 10, "#0000ff");
  Json aBeyond = box("a-beyond", 60, 0, 10, 10, "#ffff00");
  doc["pages"].push_back(
      subpage("a", "#ff0000", {{"x", 50}, {"y", 20}, {"width", 40}, {"height", 30}}, Json::array({aButton, aBeyond})));
  doc["pages"].push_back(subpage("b", "#ff00ff", {{"x", 70}, {"y", 30}, {"width", 40}, {"height", 30}}));
  doc["pages"].push_back(subpage("whole", "#00ffff", Json::object()));
  doc["pages"].push_back(subpage("glass", "transparent", Json::object()));
  return doc;
}

bool pressed(CanvasHarness& h, const std::string& id) {
  for (auto& page : h.document["pages"])
    for (auto& e : page["elements"])
      if (e["id"] == id) return e.value("_is_pressed", false);
  return false;
}

struct LayerCase {
  const char* name;
  std::vector<std::string> shown;
  int x, y;
  Rgb expected;
  // A touch at x,y: null for none, "" when it must press nothing.
  const char* touchPresses = nullptr;
};

class SubpageLayers : public ::testing::TestWithParam<LayerCase> {};

}  // namespace

TEST_P(SubpageLayers, DrawAndTakeTouchesWhereTheyAreShown) {
  const LayerCase& c = GetParam();
  CanvasHarness h(layeredDocument());
  h.render();
  h.canvas.setShownSubpages(c.shown);
  h.render();
  EXPECT_EQ(h.pixel(c.x, c.y), c.expected);
  if (c.touchPresses) {
    const std::string wanted = c.touchPresses;
    h.canvas.pointerDown(1, c.x, c.y, EmulatorCanvas::PointerKind::touch, 0);
    if (!wanted.empty()) EXPECT_TRUE(pressed(h, wanted)) << wanted << " is not pressed";
    for (const char* other : {"under", "a-button", "a-beyond"})
      if (other != wanted) EXPECT_FALSE(pressed(h, other)) << other << " is pressed";
    h.canvas.pointerUp(1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubpageLayers,
    ::testing::Values(
        LayerCase{"PlacedAtItsXAndY", {"a"}, 60, 40, {255, 0, 0}},
        LayerCase{"NothingLeftOrAboveItsPlace", {"a"}, 48, 40, {0, 255, 0}},
        LayerCase{"BackgroundEndsAtItsWidth", {"a"}, 92, 45, {0, 255, 0}},
        LayerCase{"BackgroundEndsAtItsHeight", {"a"}, 60, 52, {0, 255, 0}},
        LayerCase{"ElementsAreNotClippedToTheLayer", {"a"}, 115, 25, {255, 255, 0}},
        LayerCase{"SizeDefaultsToTheCanvas", {"whole"}, 198, 98, {0, 255, 255}},
        LayerCase{"ALaterSubpageIsAboveAnEarlierOne", {"a", "b"}, 80, 40, {255, 0, 255}},
        LayerCase{"ShownTheOtherWayRound", {"b", "a"}, 80, 40, {255, 0, 0}},
        LayerCase{"ATouchOnItsElementPressesIt", {"a"}, 55, 25, {0, 0, 255}, "a-button"},
        LayerCase{"ATouchBeyondItsBoxStillReachesItsElement", {"a"}, 115, 25, {255, 255, 0}, "a-beyond"},
        LayerCase{"ATouchOnItsBackgroundPressesNothingBelow", {"a"}, 80, 40, {255, 0, 0}, ""},
        LayerCase{"ATransparentSubpageLetsTouchesThrough", {"glass"}, 20, 80, {0, 255, 0}, "under"},
        LayerCase{"ATouchBesideItReachesThePage", {"a"}, 20, 80, {0, 255, 0}, "under"}),
    [](const auto& info) { return std::string(info.param.name); });
