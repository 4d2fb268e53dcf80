/*
 * Builds small JSON page documents, paints them offscreen through CanvasHarness, and checks the
 * colours of chosen pixels against the rules for stacking, visibility, opacity, backgrounds,
 * images, text, scaling and start pages. Elements come from box, pageDocument wraps them in a
 * page, and render() has to run before pixel() has anything to read. The canvas and the test work
 * on the same h.document: the redraw test edits it between frames, and the canvas writes the
 * chosen state back into it. Test pictures are red on the left and blue on the right, so one
 * sample tells which half landed there.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/canvas_harness.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;

namespace {

const Rgb kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};
const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};

bool near(const Rgb& a, const Rgb& b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A picture whose left half is red and right half blue (width x height).
std::string writeHalves(const TempDir& dir, const std::string& name, int width, int height) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // Rows may be padded past width * 3 bytes, so the start of row y has to be computed from the
  // stride; using the width would skew the picture whenever padding exists.
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      guchar* p = px + y * stride + x * 3;
      // Integer division puts the split at the middle: with width 10, x 0 to 4 are red and 5 to 9
      // are blue.
      bool left = x < width / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
    }
  std::string path = dir / name;
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return path;
}

}  // namespace

TEST(EmulatorCanvas, ZOrderByFirstStateAndDocumentOrderForTies) {
  Json elements = Json::array({
      box("z5", 0, 0, 50, 50, "#ff0000", {{"z-index", "5"}}),
      box("z0", 0, 0, 50, 50, "#00ff00"),
      box("z1", 0, 0, 50, 50, "#0000ff", {{"z-index", 1}}),
      box("tieA", 100, 0, 50, 50, "#ff0000"),
      box("tieB", 100, 0, 50, 50, "#0000ff"),
  });
  // A z-index in a state that is not the first one changes nothing.
  elements[1]["states"]["1"] = elements[1]["states"]["0"];
  // If the current state's z-index counted, z0 would rise to 9, pass z5 and turn the sample at
  // 25,25 green.
  elements[1]["states"]["1"]["z-index"] = "9";
  elements[1]["current_state"] = "1";
  CanvasHarness h(pageDocument(elements));
  h.render();
  // The three boxes overlap completely and stack as 0, 1, 5, although z5 comes first in the
  // document. The z-index is accepted both as the text "5" and as the number 1.
  EXPECT_EQ(h.pixel(25, 25), kRed);
  EXPECT_EQ(h.pixel(125, 25), kBlue);
  // z0 and z1 are fully covered yet still count: registration follows visibility, not whether any
  // pixel of the element can be seen.
  EXPECT_EQ(h.registered.size(), 5u);
}

TEST(EmulatorCanvas, HiddenElementsAndTheirChildrenAreNotDrawnOrRegistered) {
  Json parent = box("parent", 0, 0, 50, 50, "#ff0000", {}, {{"Visible", 0}});
  // The child spans x 60 to 89, clear of its parent's box, so white at 75,10 shows that the child
  // itself was skipped along with its parent.
  parent["children"] = Json::array({box("child", 60, 0, 30, 30, "#00ff00")});
  Json shown = box("shown", 100, 0, 50, 50, "#0000ff", {}, {{"Visible", false}});
  CanvasHarness h(pageDocument(Json::array({parent, shown})));
  h.render();
  EXPECT_EQ(h.pixel(25, 25), kWhite);
  EXPECT_EQ(h.pixel(75, 10), kWhite);
  EXPECT_EQ(h.pixel(125, 25), kBlue) << "false is not \"0\": the element shows";
  EXPECT_EQ(h.registered, std::vector<std::string>{"shown"});
}

TEST(EmulatorCanvas, OpacityAndTheDisabledClamp) {
  struct Case {
    Json opacity;
    Json enable;
    int expectedRed;  // red over white: the other channels show 255 * (1 - alpha)
  } cases[] = {
      {"1", "0", 255},    // disabled: 0.2
      {"0.005", "0", 255},  // disabled, below 0.01: 0.01
      {"0", "1", 255},    // enabled 0: never below 0.01
      {"0.5", "1", 255},
  };
  // Matched to cases by index, so a new case needs an entry here at the same position.
  double expectedAlpha[] = {0.2, 0.01, 0.01, 0.5};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Json e = box("e", 0, 0, 50, 50, "#ff0000", {{"opacity", cases[i].opacity}}, {{"Enable", cases[i].enable}});
    CanvasHarness h(pageDocument(Json::array({e})));
    h.render();
    Rgb p = h.pixel(25, 25);
    EXPECT_EQ(p.r, cases[i].expectedRed) << i;
    // Green carries the alpha: 0.2 gives 204, 0.5 gives 127.5 and 0.01 gives 252.45. The tolerance
    // of 2 absorbs rounding but still rejects 255, the value of an element that was not painted.
    EXPECT_NEAR(p.g, 255 * (1 - expectedAlpha[i]), 2) << "case " << i;
  }
}

TEST(EmulatorCanvas, ChildrenArePlacedInTheirParentsSpaceAndNotClipped) {
  Json parent = box("parent", 100, 10, 20, 20, "#0000ff");
  parent["children"] = Json::array({box("child", 10, 30, 20, 20, "#ff0000")});
  CanvasHarness h(pageDocument(Json::array({parent})));
  h.render();
  EXPECT_EQ(h.pixel(115, 50), kRed) << "child at 110,40 outside its parent's box";
  EXPECT_EQ(h.pixel(105, 15), kBlue);
}

TEST(EmulatorCanvas, PageBackgrounds) {
  TempDir dir;
  std::string image = writeHalves(dir, "bg.png", 10, 10);
  struct Case {
    Json extra;
    Rgb left;
    Rgb right;
  } cases[] = {
      {{{"background_color", "#00ff00"}}, kGreen, kGreen},
      {{{"background_color", "transparent"}}, kBlack, kBlack},
      {{{"background_color", "not a colour"}}, kWhite, kWhite},
      {{{"background_image", image}}, kRed, kBlue},
  };
  for (const auto& c : cases) {
    Json document = pageDocument(Json::array(), 200, 100, c.extra);
    // A case without its own colour must run with no background_color key, so that the picture is
    // tested alone.
    if (!c.extra.contains("background_color")) document["pages"][0].erase("background_color");
    CanvasHarness h(document);
    h.render();
    EXPECT_EQ(h.pixel(20, 50), c.left) << c.extra.dump();
    // The 10 x 10 picture has to be scaled across the page to give blue here: at natural size it
    // would not reach from one sample to the other, and tiled it would show red at x 180, since
    // 180 % 10 is 0.
    EXPECT_EQ(h.pixel(180, 50), c.right) << c.extra.dump();
  }
}

TEST(EmulatorCanvas, BordersRadiusAndTheFillBehindACoveringImage) {
  TempDir dir;
  std::string image = writeHalves(dir, "img.png", 20, 20);
  Json bordered = box("b", 10, 10, 60, 60, "#00ff00", {{"border-width", "5px"}, {"border-color", "#0000ff"}});
  Json rounded = box("r", 100, 10, 60, 60, "#00ff00", {{"border-radius", "30px"}});
  Json covered = box("c", 10, 80, 40, 10, "#00ff00", {{"image", image}});
  Json centred = box("d", 100, 80, 40, 10, "#00ff00", {{"image", image}, {"image-size", "center"}});
  CanvasHarness h(pageDocument(Json::array({bordered, rounded, covered, centred}), 200, 100));
  h.render();
  EXPECT_EQ(h.pixel(12, 40), kBlue) << "border inside the box";
  EXPECT_EQ(h.pixel(20, 40), kGreen);
  EXPECT_EQ(h.pixel(8, 40), kWhite);
  // A radius of 30 on a 60 x 60 box leaves a circle centred at 130,40, so the corner shows the
  // page while the centre keeps the fill.
  EXPECT_EQ(h.pixel(101, 11), kWhite) << "rounded corner";
  EXPECT_EQ(h.pixel(130, 40), kGreen);
  EXPECT_EQ(h.pixel(12, 85), kRed) << "a stretched image covers the box";
  EXPECT_EQ(h.pixel(48, 85), kBlue);
  // "center" is the natural size (20 x 20) centred: the fill stays around it.
  EXPECT_EQ(h.pixel(101, 85), kGreen);
  // The box spans x 100 to 139, so a 20-pixel picture centred in it covers 110 to 129 and changes
  // colour at 120.
  EXPECT_EQ(h.pixel(115, 85), kRed);
  EXPECT_EQ(h.pixel(125, 85), kBlue);
}

TEST(EmulatorCanvas, ImagePlacementInTheBox) {
  TempDir dir;
  std::string image = writeHalves(dir, "wide.png", 200, 100);
  // 200 x 100 picture in a 100 x 100 box at 50,50 on a 300 x 200 canvas; the
  // box's own fill is green where the picture leaves it.
  struct Case {
    Json style;
    // Samples follow from the box spanning 50 to 149 both ways. Proportional gives 100 x 50 at y
    // 75 to 124, hence white at y 60 and 140. Natural, centred, spans x 0 to 199, so the samples
    // at 10 and 190 show that the picture is not clipped to its box. "40px 20px" at bottom right
    // covers x 110 to 149 and y 130 to 149.
    std::vector<std::pair<std::pair<int, int>, Rgb>> samples;  // page coordinates
  } cases[] = {
      {{{"image-size", "stretch"}}, {{{55, 100}, kRed}, {{145, 100}, kBlue}}},
      // A proportional picture leaves the box's fill out, as a stretched one does.
      {{{"image-size", "proportional"}}, {{{55, 60}, kWhite}, {{55, 100}, kRed}, {{145, 100}, kBlue}, {{145, 140}, kWhite}}},
      {{{"image-size", "natural"}, {"image-position", "center center"}}, {{{10, 100}, kRed}, {{60, 100}, kRed}, {{140, 100}, kBlue}, {{190, 100}, kBlue}}},
      {{{"image-size", "40px 20px"}, {"image-position", "bottom right"}}, {{{115, 145}, kRed}, {{145, 145}, kBlue}, {{135, 125}, kGreen}}},
      {{{"image-size", "40px"}, {"image-position", "right"}}, {{{115, 55}, kRed}, {{145, 85}, kBlue}, {{145, 95}, kGreen}}},
      {{{"image-size", "40px"}, {"image-position", "Center Center"}}, {{{55, 55}, kRed}, {{85, 55}, kBlue}, {{100, 100}, kGreen}}},
      {{{"image-size", "40px"}, {"image-position", "left top"}, {"image-x", "5px"}}, {{{52, 55}, kGreen}, {{57, 55}, kRed}}},
      {{{"image-size", "custom px"}, {"image-custom-w", 20}, {"image-custom-h", 10}, {"image-position", "left top"}}, {{{55, 55}, kRed}, {{65, 55}, kBlue}, {{55, 65}, kGreen}}},
  };
  // A single "40px" sets both sides: with "right" the picture covers x 110 to 149 and y 50 to 89,
  // so the missing vertical word means top. "Center Center" with capitals is not taken as centred
  // and lands at the top left, x 50 to 89. An image-x of 5px moves the left edge to 55, leaving
  // fill at 52.
  for (const auto& c : cases) {
    Json style = {{"image", image}};
    for (auto& [k, v] : c.style.items()) style[k] = v;
    CanvasHarness h(pageDocument(Json::array({box("i", 50, 50, 100, 100, "#00ff00", style)}), 300, 200));
    h.render();
    for (const auto& [at, colour] : c.samples)
      EXPECT_EQ(h.pixel(at.first, at.second), colour) << c.style.dump() << " at " << at.first << "," << at.second;
  }
}

TEST(EmulatorCanvas, LabelsAndGlyphsAreDrawnWhereTheirPositionSays) {
  // Counts pixels that are not pure white, with x1 and y1 excluded. The boxes are filled white so
  // that only text or glyph pixels count, and callers ask for more than 10 instead of an exact
  // number because the shapes depend on the installed fonts.
  auto inkIn = [](CanvasHarness& h, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (h.pixel(x, y) != kWhite) ++count;
    return count;
  };
  Json label = box("l", 0, 0, 200, 100, "#ffffff",
                   {{"text", "Hi"}, {"text-color", "#000000"}, {"font-size", "20px"}, {"text-position", "top left"}});
  CanvasHarness h(pageDocument(Json::array({label})));
  h.render();
  EXPECT_GT(inkIn(h, 0, 0, 60, 30), 10);
  EXPECT_EQ(inkIn(h, 100, 50, 200, 100), 0);

  for (const char* code : {"&#x41;", "\\u0041", "0x41", "41"}) {
    Json glyph = box("g", 0, 0, 100, 100, "#ffffff",
                     {{"icon", code}, {"icon-color", "#000000"}, {"icon-size", "40px"}, {"icon-position", "right bottom"}});
    CanvasHarness g(pageDocument(Json::array({glyph})));
    g.render();
    EXPECT_GT(inkIn(g, 60, 60, 100, 100), 10) << code;
    EXPECT_EQ(inkIn(g, 0, 0, 55, 55), 0) << code;
  }
}

TEST(EmulatorCanvas, TheCanvasIsScaledUniformlyAndCentred) {
  Json document = pageDocument(Json::array({box("e", 0, 0, 1000, 500, "#ff0000")}), 1000, 500);
  CanvasHarness wide(document, 1920, 1080);
  wide.render();
  // The smaller ratio wins: 1920/1000 is 1.92 and 1080/500 is 2.16, so the page is 960 high with
  // bars of 60, covering y 60 to 1019.
  EXPECT_EQ(wide.pixel(960, 30), kBlack) << "bar above";
  EXPECT_EQ(wide.pixel(960, 61), kRed);
  EXPECT_EQ(wide.pixel(960, 1018), kRed);
  EXPECT_EQ(wide.pixel(960, 1021), kBlack) << "bar below";
  CanvasHarness square(document, 800, 800);
  square.render();
  // Here the scale is 0.8: the page is 800 x 400 and covers y 200 to 599.
  EXPECT_EQ(square.pixel(400, 199), kBlack);
  EXPECT_EQ(square.pixel(400, 201), kRed);
  EXPECT_EQ(square.pixel(400, 599), kRed);
  EXPECT_EQ(square.pixel(400, 601), kBlack);
}

// Whatever the picture budget (none, room for a few pictures, plenty), a
// redraw paints the same pixels as a fresh full paint.
class EmulatorCanvasRedraw : public ::testing::TestWithParam<size_t> {};

// The values are limits in bytes: 0, 24,000 and 64 MiB.
INSTANTIATE_TEST_SUITE_P(PictureBudgets, EmulatorCanvasRedraw,
                         ::testing::Values(size_t(0), size_t(40 * 25 * 4 * 6), size_t(64) << 20));

TEST_P(EmulatorCanvasRedraw, OneChangedElementRepaintsOnlyItsAreaAndMatchesAFullPaint) {
  Json elements = Json::array();
  for (int i = 0; i < 20; ++i) {
    // Feedback from the control link: a freshly shown page keeps the state.
    Json e = box("e" + std::to_string(i), (i % 5) * 40, (i / 5) * 25, 35, 20, "#336699",
                 {{"border-width", "2px"}, {"border-color", "#ffffff"}, {"border-radius", "5px"}, {"text", "B"}},
                 {{"Type Feedback", "LinkID"}});
    // State 1 starts as a full copy, so the switch changes only the background colour.
    e["states"]["1"] = e["states"]["0"];
    e["states"]["1"]["background-color"] = "#cc3300";
    elements.push_back(e);
  }
  CanvasHarness h(pageDocument(elements, 200, 100), 400, 200);
  h.canvas.setPictureBudget(GetParam());
  h.render();
  // Element 7 sits in column 2, row 1, at 80,25. At scale 2 its 35-unit width becomes 70 pixels
  // from x 160, below the limit of 100 checked later; reaching into the next element would make it
  // 150.
  h.document["pages"][0]["elements"][7]["current_state"] = "1";
  h.canvas.renderFrame();
  EXPECT_LE(h.canvas.pictures().bytes(), GetParam());
  // This has to be an ASSERT, because the next check reads entry 0.
  ASSERT_EQ(h.canvas.lastDamage().size(), 1u);
  EXPECT_LT(h.canvas.lastDamage()[0].width, 100) << "only the changed element's area is repainted";

  // Taken after the edit, so the reference paints element 7 in state 1 from the start.
  Json fresh = h.document;
  CanvasHarness reference(fresh, 400, 200);
  reference.render();
  cairo_surface_t* a = h.canvas.backing();
  cairo_surface_t* b = reference.canvas.backing();
  // One stride serves both surfaces because both canvases are 400 pixels wide; the loop also
  // relies on 32-bit pixels.
  int stride = cairo_image_surface_get_stride(a);
  int differing = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) {
      // The mask drops the top byte, which holds alpha or is unused, so only colour is compared.
      auto pa = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(a) + y * stride)[x] & 0xFFFFFF;
      auto pb = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(b) + y * stride)[x] & 0xFFFFFF;
      // The counter moves only for a differing pixel. The first five are reported singly and the
      // rest are just counted, which keeps a broken repaint from flooding the log.
      if (pa != pb && differing++ < 5) ADD_FAILURE() << "differs at " << x << "," << y << ": " << pa << " vs " << pb;
    }
  EXPECT_EQ(differing, 0);
}

TEST(EmulatorCanvas, StartPageByIdOrNameButNeverANumericId) {
  Json document = {{"global_width", 10},
                   {"global_height", 10},
                   {"start_page", "2"},
                   {"pages", Json::array({{{"id", "first"}, {"background_color", "#ff0000"}},
                                          {{"id", 2}, {"name", "Second"}, {"background_color", "#00ff00"}}})}};
  CanvasHarness h(document);
  h.render();
  // The text "2" does not match the numeric id 2, so the canvas falls back to the first page.
  EXPECT_EQ(h.canvas.currentPage(), "first");
  document["start_page"] = "Second";
  CanvasHarness byName(document);
  byName.render();
  EXPECT_EQ(byName.pixel(5, 5), kGreen);
  CanvasHarness empty(Json{{"pages", Json::array()}}, 10, 10);
  empty.render();
  EXPECT_EQ(empty.pixel(5, 5), kBlack);
}

TEST(EmulatorCanvas, ElementsWithoutCurrentStateShowTheirFirstStateAndRecordIt) {
  Json e = box("e", 0, 0, 50, 50, "#ff0000");
  // Both values are copied from state 0 before the assignment replaces the whole object, so key 0
  // is gone afterwards. "10" is listed first and also sorts first as text; expecting "2" therefore
  // requires ordering the keys by number.
  e["states"] = {{"10", e["states"]["0"]}, {"2", e["states"]["0"]}};
  e["states"]["2"]["background-color"] = "#00ff00";
  CanvasHarness h(pageDocument(Json::array({e})));
  h.render();
  EXPECT_EQ(h.pixel(25, 25), kGreen);
  EXPECT_EQ(h.document["pages"][0]["elements"][0]["current_state"], "2");
}

TEST(EmulatorCanvas, NothingIsPaintedUntilTheStartPageIsDecided) {
  CanvasHarness h(pageDocument(Json::array({box("b", 0, 0, 50, 50, "#ff0000")})), 200, 100);
  // The first frame starts the start page; there is nothing to show yet.
  h.canvas.renderFrame();
  // One renderFrame() is not enough to produce a backing surface, which is why the other tests go
  // through render() before sampling.
  EXPECT_EQ(h.canvas.backing(), nullptr);
  EXPECT_EQ(h.canvas.startPage(), EmulatorCanvas::StartPage::pending);
  h.render();
  ASSERT_NE(h.canvas.backing(), nullptr);
  EXPECT_EQ(h.pixel(25, 25), kRed);
  EXPECT_EQ(h.pixel(100, 50), kWhite);
}

TEST(EmulatorCanvas, TheBackingPictureComesFromItsFactoryWhenItGivesAnImage) {
  CanvasHarness h(pageDocument(Json::array({box("b", 0, 0, 50, 50, "#ff0000")})), 200, 100);
  cairo_surface_t* made = nullptr;
  // Set before the first render, while no backing surface exists yet, so the canvas has to ask the
  // factory for it.
  h.canvas.setBackingFactory([&made](int width, int height) {
    CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    // Ownership leaves with the returned pointer; made keeps only the address, to compare with
    // backing() while the canvas is alive.
    made = surface.get();
    return surface;
  });
  h.render();
  EXPECT_EQ(h.canvas.backing(), made);
  EXPECT_EQ(h.pixel(25, 25), kRed);

  // A factory that gives no image surface leaves the canvas with its own.
  CanvasHarness other(pageDocument(Json::array({box("b", 0, 0, 50, 50, "#0000ff")})), 200, 100);
  other.canvas.setBackingFactory([](int, int) { return CairoSurfacePtr(cairo_recording_surface_create(CAIRO_CONTENT_COLOR, nullptr)); });
  other.render();
  ASSERT_NE(other.canvas.backing(), nullptr);
  // Pixels can be read directly only from an image surface, so a recording surface cannot serve as
  // the backing.
  EXPECT_EQ(cairo_surface_get_type(other.canvas.backing()), CAIRO_SURFACE_TYPE_IMAGE);
  EXPECT_EQ(other.pixel(25, 25), kBlue);
}
