/*
 * Plays touches, mouse drags and wheel steps on a canvas with scrolling elements and checks the
 * scroll positions, the pixels and the actions run. listDocument() builds white page "p" around a
 * list and adds the pages the list shows; Rig draws it once and then draws again as a gesture
 * proceeds. With the list unscrolled, content point (x, y) appears at (100 + x, 100 + y) on the
 * canvas. Positions are looked up by an identity such as "emu-p-0", made of the page id and the
 * element's place in drawing order. Actions run later from the main loop, so tests wait for them
 * with runUntil().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/canvas_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

using Touch = EmulatorCanvas::PointerKind;

const Rgb kWhite{255, 255, 255};
const Rgb kGreen{0, 255, 0};
const Rgb kRed{255, 0, 0};
const Rgb kBlue{0, 0, 255};
const Rgb kGrey{128, 128, 128};

// The list's box on the 800 x 600 canvas.
constexpr double kBoxX = 100, kBoxY = 100, kBoxW = 600, kBoxH = 400;

// Both states look the same, so a press is judged by the state and the recorded actions and not by
// colour. The action names "down" and "up" return in the runner's calls, as in "run inside down".
Json button(const std::string& id, double left, double top, double width, double height, const std::string& colour) {
  Json b = box(id, left, top, width, height, colour, {}, {{"Type Feedback", "Local"}});
  b["states"]["1"] = b["states"]["0"];
  b["action1"] = Json::array({Json{{"name", "down"}}});
  b["action0"] = Json::array({Json{{"name", "up"}}});
  return b;
}

// A scrolling element showing `reference`, with a grey decoration.
Json scrolling(const std::string& id, const std::string& reference, Json attributes = Json::object(),
               double left = kBoxX, double top = kBoxY, double width = kBoxW, double height = kBoxH) {
  Json e = box(id, left, top, width, height, "#808080");
  e["type"] = "scrolling";
  e["attributes"] = {{"SubPage Show", reference}};
  // The caller's attributes go in last, so they can add a direction or replace a default.
  for (auto& [k, v] : attributes.items()) e["attributes"][k] = v;
  return e;
}

// A green content page: a red band at its top, a blue band at its bottom.
Json contentPage(const std::string& id, double width, double height, Json elements = Json::array()) {
  // The bands take up the first and last 100 units of the content, so a button meant to be pressed
  // belongs between them.
  elements.push_back(box("top", 0, 0, width, 100, "#ff0000"));
  elements.push_back(box("bottom", 0, height - 100, width, 100, "#0000ff"));
  return Json{{"id", id},         {"name", "SubPage " + id}, {"is_subpage", true},
              {"width", width},   {"height", height},        {"background_color", "#00ff00"},
              {"elements", elements}};
}

// Page "p" (white) with the given elements, and further pages.
Json listDocument(Json elements, std::vector<Json> pages) {
  Json document = pageDocument(std::move(elements), 800, 600);
  document["start_page"] = "p";
  for (auto& page : pages) document["pages"].push_back(std::move(page));
  return document;
}

// One frame is drawn on construction, so a test starts with the list already laid out.
struct Rig {
  explicit Rig(Json document) : h(std::move(document)) { h.render(); }

  void down(long id, double x, double y, Touch kind = Touch::touch, int button = 0) {
    h.canvas.pointerDown(id, x, y, kind, button);
  }
  // Moves in small steps, drawing a frame after each as the screen would.
  void move(long id, double fromX, double fromY, double toX, double toY, int steps = 8) {
    // Starts at 1 because the finger is already at the starting point; the last step lands exactly
    // on the target.
    for (int i = 1; i <= steps; ++i) {
      h.canvas.pointerMove(id, fromX + (toX - fromX) * i / steps, fromY + (toY - fromY) * i / steps);
      h.render();
    }
  }
  void up(long id) {
    h.canvas.pointerUp(id);
    h.render();
  }
  void drag(double fromX, double fromY, double toX, double toY, Touch kind = Touch::touch, int button = 0) {
    // The whole gesture uses one pointer id, since a move or lift is matched to its press by that
    // id.
    down(7, fromX, fromY, kind, button);
    move(7, fromX, fromY, toX, toY);
    up(7);
  }
  std::pair<double, double> position(const std::string& identity = "emu-p-0") const {
    // {-1, -1} stands for an identity the canvas does not know. A real position is not negative,
    // so the two can't be confused.
    return h.canvas.scrollPosition(identity).value_or(std::pair<double, double>{-1, -1});
  }
  // Returns a reference into the live document: a test can read what the canvas stored there, or
  // edit it and see the change in the next frame. Throws when there is no such element.
  Json& element(const std::string& pageId, const std::string& id) {
    for (auto& page : h.document["pages"])
      if (page["id"] == pageId)
        for (auto& e : page["elements"])
          if (e.value("id", "") == id) return e;
    throw std::runtime_error("no element " + id);
  }
  // Keeps just the calls that start with "run ", in order, so other traffic to the runner does not
  // disturb the comparison.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& c : h.runner.calls)
      if (c.rfind("run ", 0) == 0) out.push_back(c);
    return out;
  }

  CanvasHarness h;
};

}  // namespace

// ---------------------------------------------------------------- directions

struct DirectionCase {
  const char* name;
  Json typeScrolling;  // null: attribute absent
  double contentWidth, contentHeight;
  // How far the list may scroll: content size minus box size on an axis that scrolls, otherwise 0.
  // Content of 1000 x 2000 in the 600 x 400 box gives 400 and 1600.
  double rangeX, rangeY;
};

class ScrollingDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(ScrollingDirection, ScrollsAsFarAsTheContentReachesAndNoFarther) {
  const DirectionCase& c = GetParam();
  Json attributes = Json::object();
  // Leaving the attribute out is a case of its own, which tests the default direction.
  if (!c.typeScrolling.is_null()) attributes["Type Scrolling"] = c.typeScrolling;
  Rig rig(listDocument(Json::array({scrolling("list", "L", attributes)}),
                       {contentPage("L", c.contentWidth, c.contentHeight)}));
  ASSERT_EQ(rig.position(), (std::pair<double, double>{0, 0}));
  // Far beyond the ends, one axis at a time, then back.
  rig.drag(400, 450, 400, -4000);
  // Starts at x = 650, clear of the bar near the right edge, which would otherwise take the press.
  rig.drag(650, 300, -4000, 300);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{c.rangeX, c.rangeY})) << c.name;
  if (c.rangeY > 0) {
    // The blue band at the content's bottom fills the box's last 100 units.
    EXPECT_EQ(rig.h.pixel(300, 450), kBlue) << c.name;
    // Scrolled by 1600, screen y 390 shows content y 390 - 100 + 1600 = 1890, just above the blue
    // band that starts at 1900.
    EXPECT_EQ(rig.h.pixel(300, 390), kGreen) << c.name;
  }
  rig.drag(400, 150, 400, 5000);
  rig.drag(150, 300, 5000, 300);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 0})) << c.name;
  // Back at the start, screen y 150 is content y 50, inside the red band.
  EXPECT_EQ(rig.h.pixel(300, 150), kRed) << c.name;
}

// Case and surrounding blanks do not matter in the direction, and an unknown word such as
// "diagonal" scrolls vertically. Content smaller than the box stays put even when both directions
// are allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScrollingDirection,
    ::testing::Values(DirectionCase{"vertical by default", nullptr, 600, 2000, 0, 1600},
                      DirectionCase{"Vertical", "Vertical", 600, 2000, 0, 1600},
                      DirectionCase{"Horizontal, no wider than the box", "Horizontal", 600, 2000, 0, 0},
                      DirectionCase{"Horizontal", "Horizontal", 1000, 2000, 400, 0},
                      DirectionCase{"BOTH", "BOTH", 1000, 2000, 400, 1600},
                      DirectionCase{" all ", " all ", 1000, 2000, 400, 1600},
                      DirectionCase{"diagonal", "diagonal", 1000, 2000, 0, 1600},
                      DirectionCase{"content smaller than the box", "both", 500, 300, 0, 0}),
    [](const auto& info) {
      std::string name = info.param.name;
      // Test names may hold only letters, digits and underscores, so other characters are
      // replaced. The cast matters: isalnum is undefined for a negative char. Names must stay
      // distinct after the replacement.
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
                      '_');
      return name;
    });

// ---------------------------------------------------------------- content

TEST(ScrollingElement, ContentIsClippedToTheBoxOverItsDecoration) {
  // The content is 500 wide in a box of 600, so it ends at x = 600 and leaves a strip of
  // decoration.
  Rig rig(listDocument(Json::array({scrolling("list", "L")}), {contentPage("L", 500, 2000)}));
  EXPECT_EQ(rig.h.pixel(150, 150), kRed);    // content, top band
  EXPECT_EQ(rig.h.pixel(300, 300), kGreen);  // content fill
  EXPECT_EQ(rig.h.pixel(650, 300), kGrey);   // beside the narrower content: the decoration
  EXPECT_EQ(rig.h.pixel(300, 550), kWhite);  // below the box: the page, not the content
  EXPECT_EQ(rig.h.pixel(50, 50), kWhite);
  EXPECT_EQ(rig.h.runner.scrollingSubpageIds, std::vector<std::string>{"L"});
}

TEST(ScrollingElement, AMissingPageShowsOnlyTheDecoration) {
  for (const char* reference : {"nowhere", "", "  "}) {
    Rig rig(listDocument(Json::array({scrolling("list", reference)}), {contentPage("L", 600, 2000)}));
    EXPECT_EQ(rig.h.pixel(300, 150), kGrey) << reference;
    EXPECT_EQ(rig.h.pixel(300, 450), kGrey) << reference;
    EXPECT_TRUE(rig.h.runner.scrollingSubpageIds.empty()) << reference;
    // A drag on a list without content must change nothing either.
    rig.drag(400, 450, 400, 100);
    EXPECT_EQ(rig.h.pixel(300, 450), kGrey) << reference;
  }
}

TEST(ScrollingElement, APageInsideItselfShowsEmptyContentAtTheInnerLevel) {
  // Page "p" shows itself: once inside its own list, and there the list is empty.
  Json marker = box("marker", 0, 0, 50, 50, "#ff0000");
  // The list covers 100..300 x 0..200, and the page counts as 300 x 300 when shown as content.
  Json self = scrolling("self", "p", Json::object(), 100, 0, 200, 200);
  Json document = listDocument(Json::array({marker, self}), {});
  document["pages"][0]["width"] = 300;  // its size as content
  document["pages"][0]["height"] = 300;
  Rig rig(std::move(document));
  EXPECT_EQ(rig.h.pixel(10, 10), kRed);     // the page's own marker
  EXPECT_EQ(rig.h.pixel(110, 10), kRed);    // the page shown inside its list
  EXPECT_EQ(rig.h.pixel(120, 100), kWhite);  // ... with its white fill
  // The inner list starts at 100 + 100 = 200. If the page were shown once more inside it, the red
  // marker would be at this point.
  EXPECT_EQ(rig.h.pixel(210, 10), kGrey);   // the inner list: its decoration, nothing inside
  EXPECT_EQ(rig.h.runner.scrollingSubpageIds, std::vector<std::string>{"p"});
}

TEST(ScrollingElement, ContentElementsRegisterUnderTheContentPage) {
  Json list = contentPage("", 600, 2000, Json::array({button("inside", 0, 200, 300, 100, "#ffff00")}));
  list["name"] = "Long list";  // no id: the name is the canonical id
  Rig rig(listDocument(Json::array({scrolling("list", "Long list")}), {list}));
  const auto* entry = rig.h.registry.lookup("inside", std::string("Long list"));
  ASSERT_NE(entry, nullptr);
  // The page is found by its empty id, but its elements carry the name as their owner.
  EXPECT_EQ(rig.element("", "inside").value("_owner_page_id", ""), "Long list");
  EXPECT_EQ(rig.h.runner.scrollingSubpageIds, std::vector<std::string>{"Long list"});
}

TEST(ScrollingElement, RowsFarOutOfSightAreDrawnAsAnyOther) {
  // 100 rows of 100 units: most lie far outside the box at any time, yet
  // every one registers and shows its state, wherever the list is.
  Json rows = Json::array();
  // Rows lie 100 units apart and are 90 tall, so row n starts at content y 100 * n.
  for (int i = 0; i < 100; ++i) rows.push_back(button("row" + std::to_string(i), 0, i * 100, 600, 90, "#ffff00"));
  Rig rig(listDocument(Json::array({scrolling("list", "L")}), {contentPage("L", 600, 10000, rows)}));
  auto registeredRows = [&] {
    return std::count_if(rig.h.registered.begin(), rig.h.registered.end(),
                         [](const std::string& id) { return id.rfind("row", 0) == 0; });
  };
  EXPECT_EQ(registeredRows(), 100);
  EXPECT_EQ(rig.element("L", "row99")["current_state"], "0");
  EXPECT_EQ(rig.element("L", "row99").value("_owner_page_id", ""), "L");
  // 30 drags of 360 units add up to 10800, more than the range of 10000 - 400 = 9600, so the list
  // ends exactly at the limit.
  for (int i = 0; i < 30; ++i) rig.drag(400, 480, 400, 120);
  EXPECT_EQ(rig.position().second, 9600);
  // Still 100: scrolling neither drops the rows that leave the box nor registers rows twice.
  EXPECT_EQ(registeredRows(), 100);
  // A row changed far away shows when it comes back into sight.
  rig.element("L", "row1")["states"]["0"]["background-color"] = "#ff00ff";
  rig.h.render();
  // Asks for more than the 9600 there are and so stops at 0. Row 1 then covers 200..290 on the
  // screen, around the pixel read below.
  EXPECT_TRUE(rig.h.canvas.scrollBy(400, 300, 0, -10000));
  rig.h.render();
  EXPECT_EQ(rig.h.pixel(300, 250), (Rgb{255, 0, 255}));
}

// Sizes come straight from JSON and may be anything. Huge ones are capped at 1e6, which leaves a
// range of 1e6 - 600 by 1e6 - 400; negative numbers and text leave nothing to scroll.
TEST(ScrollingElement, ContentSizesFromTheDocumentAreBounded) {
  struct Case {
    const char* name;
    Json width, height;
    double rangeX, rangeY;
  } cases[] = {
      {"huge", 1e300, 1e300, 1e6 - 600, 1e6 - 400},
      {"negative", -5, -2000, 0, 0},
      {"text is no number", "2000", "2000", 0, 0},
  };
  for (const auto& c : cases) {
    Json page = contentPage("L", 600, 2000);
    page["width"] = c.width;
    page["height"] = c.height;
    Rig rig(listDocument(Json::array({scrolling("list", "L", {{"Type Scrolling", "both"}})}), {page}));
    // scrollBy() tells whether anything moved, so false is fine where the range is 0.
    EXPECT_TRUE(rig.h.canvas.scrollBy(400, 300, 1e9, 1e9) || c.rangeY == 0) << c.name;
    rig.h.render();
    EXPECT_EQ(rig.position(), (std::pair<double, double>{c.rangeX, c.rangeY})) << c.name;
    rig.drag(400, 150, 400, 450);
    // The finger goes down by 300, which takes the list back by 300 from its end, but not below 0.
    // It shows that the position still answers exactly at the far end of a capped page.
    EXPECT_EQ(rig.position(), (std::pair<double, double>{c.rangeX, std::max(0.0, c.rangeY - 300)})) << c.name;
  }
}

// ---------------------------------------------------------------- presses

TEST(ScrollingElement, AButtonInsideRunsItsActionsAsContentPageElement) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({button("inside", 0, 200, 300, 100, "#ffff00")}))}));
  // The button covers content 0..300 x 200..300, which is 100..400 x 300..400 on the screen; the
  // presses at (200, 350) hit it.
  Json& inside = rig.element("L", "inside");
  EXPECT_EQ(inside.value("_owner_page_id", ""), "L");

  // A tap: pressed and released when the finger lifts.
  rig.down(1, 200, 350);
  rig.up(1);
  ASSERT_TRUE(runUntil([&] { return rig.runs().size() == 2; }));
  EXPECT_EQ(rig.runs(), (std::vector<std::string>{"run inside down", "run inside up"}));

  // Held still: pressed once the press delay has passed, before lifting.
  rig.h.runner.calls.clear();
  rig.down(2, 200, 350);
  ASSERT_TRUE(runUntil([&] { return rig.runs().size() == 1; }));
  EXPECT_TRUE(inside.value("_is_pressed", false));
  EXPECT_EQ(inside["current_state"], "1");
  rig.up(2);
  ASSERT_TRUE(runUntil([&] { return rig.runs().size() == 2; }));
  EXPECT_EQ(rig.runs(), (std::vector<std::string>{"run inside down", "run inside up"}));
  EXPECT_EQ(inside.value("_owner_page_id", ""), "L");
}

TEST(ScrollingElement, AButtonInContentThatDoesNotScrollIsPressedAtOnce) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 300, Json::array({button("inside", 0, 150, 300, 50, "#ffff00")}))}));
  // Content 300 high fits the box of 400, so no scroll can follow and there is no press delay to
  // wait for. The check comes straight after the press, without running the main loop.
  rig.down(1, 200, 270);
  EXPECT_TRUE(rig.element("L", "inside").value("_is_pressed", false));
  rig.up(1);
}

TEST(ScrollingElement, ADragThatStartsOnAButtonScrollsAndPressesNothing) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({button("inside", 0, 200, 300, 100, "#ffff00")}))}));
  rig.down(1, 200, 350);
  rig.move(1, 200, 350, 200, 250);
  rig.up(1);
  // The full 100 units count: the distance needed to recognise the drag is not taken off the
  // scroll.
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100}));
  // The condition is never true, so this just lets three press delays go by. A press left pending
  // by the drag would run its actions in that time.
  runUntil([] { return false; }, 3 * static_cast<int>(rig.h.canvas.scrollPressDelayMs()));
  EXPECT_TRUE(rig.runs().empty());
  EXPECT_FALSE(rig.element("L", "inside").value("_is_pressed", false));
}

TEST(ScrollingElement, APressThatTurnsIntoAScrollIsReleasedOnceAndTheLiftIsNoTap) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({button("inside", 0, 200, 300, 100, "#ffff00")}))}));
  Json& inside = rig.element("L", "inside");
  rig.down(1, 200, 350);
  ASSERT_TRUE(runUntil([&] { return inside.value("_is_pressed", false); }));
  // Within the touch slop the press stands.
  rig.move(1, 200, 350, 204, 345, 2);
  EXPECT_TRUE(inside.value("_is_pressed", false));
  rig.move(1, 204, 345, 200, 200);
  // The scroll has taken over, so the button is let go while the finger is still down.
  EXPECT_FALSE(inside.value("_is_pressed", false));
  rig.up(1);
  ASSERT_TRUE(runUntil([&] { return rig.runs().size() == 2; }));
  // Waits a little longer, so that a second release or a tap caused by the lift would be recorded
  // before the calls are compared.
  runUntil([] { return false; }, 50);
  EXPECT_EQ(rig.runs(), (std::vector<std::string>{"run inside down", "run inside up"}));
  EXPECT_EQ(inside["current_state"], "0");
  EXPECT_GT(rig.position().second, 100);
}

TEST(ScrollingElement, AMouseDragScrollsAsAFingerDoesButOnlyWithThePrimaryButton) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}), {contentPage("L", 600, 2000)}));
  // Button 3 must leave the list alone; the same drag with button 1 scrolls it by 100.
  rig.drag(400, 400, 400, 300, Touch::mouse, 3);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 0}));
  rig.drag(400, 400, 400, 300, Touch::mouse, 1);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100}));
}

// ---------------------------------------------------------------- scroll bars

TEST(ScrollingElement, ScrollBarsAreDrawnOverTheViewUnlessHidden) {
  struct Case {
    const char* name;
    Json attributes;
    bool vertical, horizontal;
  } cases[] = {
      {"vertical", Json::object(), true, false},
      {"both", {{"Type Scrolling", "Both"}}, true, true},
      {"hidden", {{"Type Scrolling", "Both"}, {"Scrollbar Visible", "0"}}, false, false},
  };
  for (const auto& c : cases) {
    Rig rig(listDocument(Json::array({scrolling("list", "L", c.attributes)}), {contentPage("L", 1000, 2000)}));
    // Where each bar's thumb starts: along the right and the bottom edge.
    const Rgb right = rig.h.pixel(static_cast<int>(kBoxX + kBoxW - 6), 150);
    const Rgb bottom = rig.h.pixel(150, static_cast<int>(kBoxY + kBoxH - 6));
    // A bar is recognised by the absence of the content's colours. At x = 694, y = 150 the bare
    // content would be red, and at x = 150, y = 494 green.
    EXPECT_EQ(right != kGreen && right != kRed, c.vertical) << c.name << " " << right;
    EXPECT_EQ(bottom != kBlue && bottom != kGreen, c.horizontal) << c.name << " " << bottom;
  }
}

TEST(ScrollingElement, DraggingTheBarScrollsInProportion) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}), {contentPage("L", 600, 2000)}));
  // The thumb is 394 * 400 / 2000 = 78.8 long and travels 394 - 78.8 units
  // over 1600 units of content; it moves with the finger.
  rig.down(1, kBoxX + kBoxW - 6, 120);
  // Starts on the thumb, which reaches from y 100 to about 179. The travel is 394 - 78.8 = 315.2,
  // so 31.52 is a tenth of it and moves the content by a tenth of 1600, which is 160.
  rig.move(1, kBoxX + kBoxW - 6, 120, kBoxX + kBoxW - 6, 120 + 31.52);
  rig.up(1);
  EXPECT_NEAR(rig.position().second, 160, 1);
}

// ---------------------------------------------------------------- sliders

namespace {

// The size is fixed at 200 x 40 and the value starts at "0". to_string() writes decimals, so
// positions read like "100.000000px".
Json slider(const std::string& id, double left, double top, const std::string& touchMode) {
  Json track = {{"left", std::to_string(left) + "px"},
                {"top", std::to_string(top) + "px"},
                {"width", "200px"},
                {"height", "40px"},
                {"background-color", "#333333"},
                {"slider-type-touch", touchMode}};
  return Json{{"id", id},
              {"type", "slider"},
              {"states", {{"0", track}, {"1", {{"background-color", "#ffffff"}}}}},
              {"attributes", {{"Value", "0"}}}};
}

}  // namespace

TEST(ScrollingElement, ASliderDragInsideMovesTheSliderAndNotTheList) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({slider("s", 100, 200, "Touch-slider")}))}));
  Json& s = rig.element("L", "s");
  // The track spans 200..400 x 300..340 on the screen.
  rig.down(1, 250, 320);
  rig.move(1, 250, 320, 350, 150);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 0}));
  // The finger ends at x = 350, which is (350 - 200) / 200 = 75 percent of the track. It also rose
  // 170 units and left the track on the way, yet the slider kept the drag and the list did not
  // move.
  EXPECT_EQ(s["attributes"]["Value"], "75");
  rig.up(1);
  // Released: the list scrolls again, from the same place.
  rig.drag(400, 450, 400, 350);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100}));
  EXPECT_EQ(s["attributes"]["Value"], "75");
}

TEST(ScrollingElement, ASliderDragStopsAScrollUnderWayAndHoldsItStill) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({slider("s", 100, 200, "Touch-slider")}))}));
  // This finger lands on bare content to the right of the slider, so it scrolls the list by 50.
  rig.down(1, 600, 450);
  rig.move(1, 600, 450, 600, 400);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 50}));
  // A second finger drags the slider (now at 250..290 on the screen).
  rig.down(2, 250, 270);
  rig.move(2, 250, 270, 300, 270);
  // The first finger moves on by 100 while the slider is held, and the list must not follow.
  rig.move(1, 600, 400, 600, 300);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 50}));
  rig.up(2);
  // The first finger's drag was stopped for good.
  rig.move(1, 600, 300, 600, 200);
  // Letting go of the slider does not give the scroll back to the first finger; it would need a
  // new press.
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 50}));
  rig.up(1);
}

TEST(ScrollingElement, APressBesideADragAndDropKnobScrollsTheList) {
  // The slider's touch area (its box grown by 32 units) covers much of a
  // list of sliders: a press it does not take still scrolls.
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({slider("s", 100, 200, "Drag-and-Drop")}))}));
  // The press is on the slider's box but far to the right of the knob, which is at the left end
  // for value 0. The slider refuses it, so the list scrolls and the value stays.
  rig.drag(380, 320, 380, 220);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100}));
  EXPECT_EQ(rig.element("L", "s")["attributes"]["Value"], "0");
}

// ---------------------------------------------------------------- nesting

TEST(ScrollingElement, NestedListsEachTakeTheirOwnDirection) {
  // An outer vertical list; inside it, a horizontal strip 600 x 200 wide 1200.
  Json strip = scrolling("strip", "S", {{"Type Scrolling", "Horizontal"}}, 0, 100, 600, 200);
  Rig rig(listDocument(Json::array({scrolling("list", "L")}),
                       {contentPage("L", 600, 2000, Json::array({strip})), contentPage("S", 1200, 200)}));
  // The inner list has an identity of its own under content page "L", so both positions can be
  // read side by side.
  const std::string inner = "emu-L-0.scroll-0";
  // The strip covers y 200..400 on the screen, so both drags start on it. The sideways one moves
  // the strip by 200; the upward one has no effect on it and passes to the outer list.
  rig.drag(400, 300, 200, 300);
  EXPECT_EQ(rig.position(inner), (std::pair<double, double>{200, 0}));
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 0}));
  rig.drag(400, 300, 400, 200);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100}));
  EXPECT_EQ(rig.position(inner), (std::pair<double, double>{200, 0}));
  EXPECT_EQ(rig.h.runner.scrollingSubpageIds, (std::vector<std::string>{"L", "S"}));
}

// ---------------------------------------------------------------- identity

TEST(ScrollingElement, ThePositionStaysWhileTheIdentityStaysAndStartsAtZeroWhenItChanges) {
  Json other = box("other", 0, 550, 50, 50, "#000000");
  Rig rig(listDocument(Json::array({scrolling("list", "L"), other}), {contentPage("L", 600, 2000)}));
  rig.drag(400, 450, 400, 150);
  ASSERT_EQ(rig.position(), (std::pair<double, double>{0, 300}));
  // Other redraws, an element changed elsewhere: the position stays.
  rig.h.document["pages"][0]["elements"][1]["states"]["0"]["background-color"] = "#123456";
  rig.h.render();
  rig.h.render();
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 300}));
  // Scrolled by 300, this pixel shows content y 350, below the red band.
  EXPECT_EQ(rig.h.pixel(300, 150), kGreen);
  // An element drawn before it: another index path, another identity.
  Json first = box("first", 0, 0, 10, 10, "#000000");
  first["states"]["0"]["z-index"] = "-1";
  // Added at the end of the array but drawn first because of its z-index. It takes index 0 and
  // pushes the list to "emu-p-1".
  rig.h.document["pages"][0]["elements"].push_back(first);
  rig.h.render();
  // The old identity is gone rather than kept with its position, and the list starts from the top
  // under the new one.
  EXPECT_FALSE(rig.h.canvas.scrollPosition("emu-p-0").has_value());
  EXPECT_EQ(rig.position("emu-p-1"), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(rig.h.pixel(300, 150), kRed);
}

// ---------------------------------------------------------------- painting

TEST(ScrollingElement, DraggingRepaintsOnlyTheListsBox) {
  Json outside = box("outside", 0, 520, 800, 80, "#ff00ff");
  // "outside" is drawn first, so here the list is "emu-p-1". It reaches to the lower edge of the
  // canvas, where a repaint that is too large would touch it.
  Rig rig(listDocument(Json::array({outside, scrolling("list", "L")}), {contentPage("L", 600, 2000)}));
  rig.down(1, 400, 450);
  rig.h.canvas.pointerMove(1, 400, 420);
  rig.h.render();
  rig.h.canvas.pointerMove(1, 400, 380);
  rig.h.canvas.renderFrame();
  // Without this check the loop below would pass on an empty list of damage.
  ASSERT_FALSE(rig.h.canvas.lastDamage().empty());
  for (const auto& r : rig.h.canvas.lastDamage()) {
    EXPECT_GE(r.x, kBoxX);
    EXPECT_GE(r.y, kBoxY);
    EXPECT_LE(r.x + r.width, kBoxX + kBoxW);
    EXPECT_LE(r.y + r.height, kBoxY + kBoxH);
  }
  rig.up(1);
  // The finger went from 450 to 380 in two moves, which is 70 units.
  ASSERT_EQ(rig.position("emu-p-1"), (std::pair<double, double>{0, 70}));
  EXPECT_EQ(rig.h.pixel(300, 125), kRed);  // the red band's last 30 units
  EXPECT_EQ(rig.h.pixel(300, 135), kGreen);
  // What was painted piecemeal equals a fresh paint at the same position.
  CanvasHarness fresh(rig.h.document);
  fresh.render();
  // A second canvas jumps to the same position in one go. Comparing every pixel would reveal a
  // strip left stale or painted twice by the step-by-step redraws.
  ASSERT_TRUE(fresh.canvas.scrollBy(400, 300, 0, 70));
  fresh.render();
  EXPECT_TRUE(fresh.pixels() == rig.h.pixels());
}

TEST(ScrollingElement, AWheelScrollsTheListUnderThePointer) {
  Rig rig(listDocument(Json::array({scrolling("list", "L")}), {contentPage("L", 600, 2000)}));
  // (50, 50) is on the page but outside the list, so nothing takes the step.
  EXPECT_FALSE(rig.h.canvas.scrollBy(50, 50, 0, 120));
  EXPECT_TRUE(rig.h.canvas.scrollBy(400, 300, 0, 120));
  rig.h.render();
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 120}));
  // Far more than the 120 scrolled so far; the list stops at 0.
  EXPECT_TRUE(rig.h.canvas.scrollBy(400, 300, 0, -1000));
  rig.h.render();
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 0}));
}

// ---------------------------------------------------------------- disabled

// "Enable" "0" greys a list out, but it still scrolls like any other: only
// the rows inside decide whether they press.
struct DisabledCase {
  const char* name;
  const char* enable;  // the list's "Enable"
  const char* gesture;  // "drag", "bar drag" or "wheel"
};

class ScrollingWhateverItsEnable : public ::testing::TestWithParam<DisabledCase> {};

TEST_P(ScrollingWhateverItsEnable, ScrollsByEveryGesture) {
  const DisabledCase& c = GetParam();
  Rig rig(listDocument(Json::array({scrolling("list", "L", {{"Enable", c.enable}})}), {contentPage("L", 600, 2000)}));
  // Made a std::string because == on the raw pointers would compare addresses. A word other than
  // "drag" or "bar drag" falls through to the wheel branch.
  const std::string gesture = c.gesture;
  if (gesture == "drag") {
    rig.drag(400, 450, 400, 350);
    EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100})) << c.name;
  } else if (gesture == "bar drag") {
    // As in DraggingTheBarScrollsInProportion: 31.52 units of thumb travel are 160 of content.
    rig.down(1, kBoxX + kBoxW - 6, 120);
    rig.move(1, kBoxX + kBoxW - 6, 120, kBoxX + kBoxW - 6, 120 + 31.52);
    rig.up(1);
    EXPECT_NEAR(rig.position().second, 160, 1) << c.name;
  } else {
    EXPECT_TRUE(rig.h.canvas.scrollBy(400, 300, 0, 120)) << c.name;
    rig.h.render();
    EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 120})) << c.name;
  }
}

// The names are passed on unchanged, so they must be written with letters, digits and underscores
// from the start.
INSTANTIATE_TEST_SUITE_P(Cases, ScrollingWhateverItsEnable,
                         ::testing::Values(DisabledCase{"enabled_drag", "1", "drag"},
                                           DisabledCase{"enabled_bar_drag", "1", "bar drag"},
                                           DisabledCase{"enabled_wheel", "1", "wheel"},
                                           DisabledCase{"disabled_drag", "0", "drag"},
                                           DisabledCase{"disabled_bar_drag", "0", "bar drag"},
                                           DisabledCase{"disabled_wheel", "0", "wheel"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScrollingElement, RowsOfADisabledListStillPressAndADragOnThemScrolls) {
  Rig rig(listDocument(Json::array({scrolling("list", "L", {{"Enable", "0"}})}),
                       {contentPage("L", 600, 2000, Json::array({button("inside", 0, 200, 300, 100, "#ffff00")}))}));
  // A tap on the row: the list's "Enable" of "0" does not reach the rows inside it.
  rig.down(1, 200, 350);
  rig.up(1);
  ASSERT_TRUE(runUntil([&] { return rig.runs().size() == 2; }));
  EXPECT_EQ(rig.runs(), (std::vector<std::string>{"run inside down", "run inside up"}));
  // A drag that starts on the row scrolls the list and presses nothing.
  rig.h.runner.calls.clear();
  rig.drag(200, 350, 200, 250);
  EXPECT_EQ(rig.position(), (std::pair<double, double>{0, 100}));
  // Gives a press still waiting for its delay time to show itself before the calls are checked.
  runUntil([] { return false; }, 3 * static_cast<int>(rig.h.canvas.scrollPressDelayMs()));
  EXPECT_TRUE(rig.runs().empty());
}
