// The canvas against hostile documents and pictures: undecodable and huge
// pictures, missing start pages, numbers out of all range, pages whose
// elements share identities, and the painted-picture budget.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>

#include "emulator/scene/emulator_image_cache.h"
#include "emulator/scene/page_refs.h"
#include "emulator/scene/picture_store.h"
#include "support/canvas_harness.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

using namespace qen;
using namespace qen::testing;

namespace {

const Rgb kWhite{255, 255, 255};
const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};
const Rgb kYellow{255, 255, 0};

// rgba is packed as 0xRRGGBBAA, so the default is opaque green. The path is returned so that a
// call can stand where the file name is needed.
std::string writePng(const std::string& path, int width, int height, guint32 rgba = 0x00ff00ff) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pb, rgba);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return path;
}

// Counts lines, not hits: a name that stands twice in one line counts once. The tests need this to
// show that a problem is logged in exactly one line.
size_t linesNaming(const std::string& log, const std::string& what) {
  size_t count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (log.substr(start, end - start).find(what) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// A picture file that exists but cannot be shown, by kind.
struct BadPicture {
  const char* name;
  std::function<std::string(const TempDir&)> write;  // returns the style's "image" value
};

std::vector<BadPicture> badPictures() {
  return {
      {"text file", [](const TempDir& d) { return d.write("notes.png", "just some text\n"); }},
      {"truncated png",
       [](const TempDir& d) {
         // Half of a real PNG begins like a picture and then breaks off, so looking at the start
         // of the file would not be enough to reject it.
         std::string full = readFile(writePng(d / "full.png", 64, 64, 0x123456ff));
         return d.write("cut.png", full.substr(0, full.size() / 2));
       }},
      {"empty png", [](const TempDir& d) { return d.write("empty.png", ""); }},
      {"bad svg", [](const TempDir& d) { return d.write("bad.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect"); }},
      {"the project document", [](const TempDir& d) {
         d.write("project.json", "{\"pages\": []}");
         return std::string("project.json");
       }},
  };
}

class UndecodablePicture : public ::testing::TestWithParam<BadPicture> {};

}  // namespace

TEST_P(UndecodablePicture, OnTheStartPageIsLeftOutWithOneLogLine) {
  // The cache is shared by the whole process; clearing it keeps pictures from earlier tests out.
  EmulatorImageCache::instance().clear();
  TempDir dir;
  std::string image = GetParam().write(dir);
  // A picture at its own size leaves the element's fill to be seen.
  Json withPicture = box("a", 0, 0, 50, 50, "#ff0000", {{"image", image}, {"image-size", "center"}});
  Json plain = box("b", 100, 0, 50, 50, "#0000ff");
  Json document = pageDocument(Json::array({withPicture, plain}));
  document["_project_path"] = dir.path();
  // Starts before the canvas is built, so that messages from its construction are counted too.
  qen::testing::captureStderr();
  CanvasHarness h(document);
  h.render();
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(h.canvas.startPage(), EmulatorCanvas::StartPage::shown);
  EXPECT_EQ(h.canvas.currentPage(), "p");
  EXPECT_EQ(h.pixel(25, 25), kRed) << "the element is drawn without its picture";
  EXPECT_EQ(h.pixel(125, 25), kBlue);
  // For a bare name such as "project.json" rfind gives npos, and npos + 1 wraps to 0, so the whole
  // name is kept. For a path the part after the last slash remains.
  std::string file = image.substr(image.rfind('/') + 1);
  EXPECT_EQ(linesNaming(log, file), 1u) << log;
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(log.rfind("[qen-r] ", 0), 0u) << log;
}

TEST_P(UndecodablePicture, OnALaterPageStopsTheChangeAndNamesTheFile) {
  EmulatorImageCache::instance().clear();
  TempDir dir;
  std::string image = GetParam().write(dir);
  Json document = pageDocument(Json::array({box("a", 0, 0, 50, 50, "#ff0000")}));
  document["_project_path"] = dir.path();
  document["pages"].push_back({{"id", "q"},
                               {"background_color", "#00ff00"},
                               {"elements", Json::array({box("b", 0, 0, 50, 50, "#0000ff", {{"image", image}})})}});
  CanvasHarness h(document);
  h.render();
  std::string file = image.substr(image.rfind('/') + 1);
  // Tries twice, because the second failure must be reported as fully as the first and not be
  // swallowed by something remembered from it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    qen::testing::captureStderr();
    std::string error;
    try {
      runTask(h.canvas.loadPage("q"));
    } catch (const std::exception& e) {
      // If loadPage does not throw, error stays empty and the check for the file name fails.
      error = e.what();
    }
    std::string log = qen::testing::capturedStderr();
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(linesNaming(log, file), 1u) << log;
    h.render();
    EXPECT_EQ(h.canvas.currentPage(), "p") << "the previous page stays";
    EXPECT_EQ(h.pixel(25, 25), kRed);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UndecodablePicture, ::testing::ValuesIn(badPictures()),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names. The
                           // cast below keeps isalnum from getting a negative char.
                           std::string name = info.param.name;
                           for (auto& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(EmulatorCanvasPictures, PicturesLargerThanTheImageCacheAreDecodedOnceAndIdleAsksForNothing) {
  auto& cache = EmulatorImageCache::instance();
  cache.clear();
  TempDir dir;
  // Two 3000 x 3000 pictures: 72 MB decoded, more than the cache holds.
  std::string a = writePng(dir / "a.png", 3000, 3000, 0xff0000ff);
  std::string b = writePng(dir / "b.png", 3000, 3000, 0x0000ffff);
  std::string c = writePng(dir / "c.png", 8, 8, 0x00ff00ff);
  Json document = pageDocument(Json::array({box("a", 0, 0, 100, 100, "#ffffff", {{"image", a}}),
                                            box("b", 100, 0, 100, 100, "#ffffff", {{"image", b}})}));
  document["pages"].push_back({{"id", "q"}, {"background_image", c}});
  // decodeCount() is compared as a difference, since earlier tests may already have raised it.
  const size_t before = cache.decodeCount();
  {
    // The inner block ends the canvas's life, so the check after it sees what is still pinned once
    // the canvas is gone.
    CanvasHarness h(document);
    h.render();
    EXPECT_EQ(h.pixel(50, 50), kRed);
    EXPECT_EQ(h.pixel(150, 50), kBlue);
    EXPECT_EQ(cache.decodeCount() - before, 2u);
    // Pinned pictures are held although together they exceed the cache. If they could push each
    // other out, idle frames would decode them again and again.
    EXPECT_TRUE(cache.isPinned(a));
    EXPECT_TRUE(cache.isPinned(b));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.renderAgainAsksForMore()) << "an idle canvas asks for no frame";
    EXPECT_EQ(cache.decodeCount() - before, 2u) << "no picture decoded again";

    // Pictures no longer shown are no longer kept for the canvas.
    runTask(h.canvas.loadPage("q"));
    h.render();
    EXPECT_FALSE(cache.isPinned(a));
    EXPECT_FALSE(cache.isPinned(b));
    EXPECT_TRUE(cache.isPinned(c));
  }
  EXPECT_FALSE(cache.isPinned(c)) << "a canvas that is gone pins nothing";
  cache.clear();
}

TEST(EmulatorCanvasPictures, HugeElementsArePaintedOnlyWhereTheScreenShowsThem) {
  // 15000 x 15000 units at a scale of 1: the pictures cover the screen only.
  Json huge = box("huge", -7000, -7000, 15000, 15000, "#00ff00", {{"border-width", "3px"}, {"border-color", "#000000"}});
  // A box far wider than 16384 device pixels keeps its background.
  Json wide = box("wide", -10000, 60, 20000, 30, "#0000ff", {{"border-radius", "4px"}});
  CanvasHarness h(pageDocument(Json::array({huge, wide}), 200, 100));
  h.render();
  // The huge box is seen at y 20. The wide one covers y 60 to 90, so 75 lies in its middle, and x
  // 199 tests the last column of the screen.
  EXPECT_EQ(h.pixel(100, 20), kGreen);
  EXPECT_EQ(h.pixel(100, 75), kBlue);
  EXPECT_EQ(h.pixel(199, 75), kBlue);
  // The 200 x 100 screen with 2 pixels of margin on each side, at 4 bytes a pixel, is 84,864
  // bytes. Three of those are allowed; one full 15000 x 15000 picture would take 900 MB.
  const size_t screen = 204 * 104 * 4;
  EXPECT_LE(h.canvas.pictures().bytes(), 3 * screen);
}

TEST(EmulatorCanvasPictures, APictureThatCannotBeAllocatedIsPaintedStraightOrLeftOutWithALogLine) {
  struct Case {
    const char* name;
    int failures;  // surface allocations that fail before they succeed again
    bool drawn;
    const char* logged;
  } cases[] = {
      {"no picture: painted straight", 1, true, "painted straight"},
      {"no memory at all: left out", 1000, false, "left out"},
  };
  for (const auto& c : cases) {
    CanvasHarness h(pageDocument(Json::array({box("a", 0, 0, 50, 50, "#ff0000")}), 200, 100));
    // The factory holds this by reference and counts it down, so it has to outlive the rendering
    // below. With 1 the second allocation succeeds; with 1000 the attempts of this frame keep
    // failing.
    int failures = c.failures;
    h.canvas.picturesForTesting().setSurfaceFactoryForTesting([&failures](int w, int hgt) {
      // Cairo's own error surface, as when memory runs out.
      if (failures-- > 0) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40000, 40000);
      return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, hgt);
    });
    qen::testing::captureStderr();
    h.render();
    std::string log = qen::testing::capturedStderr();
    EXPECT_EQ(h.pixel(25, 25), c.drawn ? kRed : kWhite) << c.name;
    EXPECT_EQ(linesNaming(log, c.logged), 1u) << c.name << ": " << log;
  }
}

TEST(EmulatorCanvasPictures, TheDesignCanvasSizeIsBounded) {
  struct Case {
    Json width;
    double expected;
  } cases[] = {
      {0, 1920}, {-5, 1920}, {1e-300, 1920}, {0.5, 1920}, {"800", 1920}, {true, 1920},
      {nullptr, 1920}, {1e308, 32768}, {10, 10}, {1024.5, 1024.5},
  };
  for (const auto& c : cases) {
    Json document = pageDocument(Json::array({box("a", 0, 0, 50, 50, "#ff0000")}));
    document["global_width"] = c.width;
    document["global_height"] = c.width;
    CanvasHarness h(document, 200, 100);
    EXPECT_EQ(h.canvas.canvasWidth(), c.expected) << c.width.dump();
    // One value is used for both sides, but the defaults differ: an expected 1920 stands for the
    // default, which is 1200 in height. Numbers of 0.5 and below and values that are not numbers
    // get the default; 1e308 is cut to 32768.
    EXPECT_EQ(h.canvas.canvasHeight(), c.expected == 1920 ? 1200 : c.expected) << c.width.dump();
    h.render();
    EXPECT_EQ(h.canvas.startPage(), EmulatorCanvas::StartPage::shown) << c.width.dump();
  }
}

// ---------------------------------------------------------------- the picture budget

namespace {

// Fifty boxes that nearly cover the screen, each offset a little, with
// borders, rounded corners and labels; states "0" and "1" differ in colour.
Json overlappingPage(int count, double width, double height) {
  // On a 400 x 250 screen the boxes are 300 x 190 and move by 2 and 1 pixels, so fifty of them
  // overlap heavily and the last ends at x 398 and y 239, still on the screen.
  Json elements = Json::array();
  // Elements 0, 7, 14 and so on have opacity 0.6, so what lies under them shows through and must
  // be right as well.
  for (int i = 0; i < count; ++i) {
    Json e = box("e" + std::to_string(i), i * 2, i, width - 100, height - 60, i % 2 ? "#336699" : "#993366",
                 {{"border-width", "3px"}, {"border-color", "#ffffff"}, {"border-radius", "12px"},
                  {"text", "Box " + std::to_string(i)}, {"text-color", "#ffff00"}, {"opacity", i % 7 ? "1" : "0.6"}},
                 {{"Type Feedback", "LinkID"}});
    // Copies the whole state and changes just the fill, so that switching state changes one colour
    // and nothing else.
    e["states"]["1"] = e["states"]["0"];
    e["states"]["1"]["background-color"] = "#cc3300";
    elements.push_back(e);
  }
  return pageDocument(elements, width, height);
}

// Paints the document on a new canvas with a picture budget of 4 GiB, so nothing depends on
// earlier frames. The result is the reference for canvases that work with less.
std::vector<uint32_t> freshPaint(const Json& document, int width, int height) {
  CanvasHarness reference(document, width, height);
  reference.canvas.setPictureBudget(size_t(1) << 32);
  reference.render();
  return reference.pixels();
}

size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
  // A difference in length counts too, so {1, 2, 3} against {1, 9} gives 2. Taking the smaller
  // size from the larger keeps the unsigned result from wrapping.
  return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

class PictureBudget : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(PictureBudget, FramesStayWithinTheBudgetAndEqualAFreshFullPaint) {
  const int w = 400, h = 250;
  CanvasHarness canvas(overlappingPage(50, w, h), w, h);
  canvas.canvas.setPictureBudget(GetParam());
  canvas.render();
  EXPECT_LE(canvas.canvas.pictures().bytes(), GetParam());
  EXPECT_EQ(differing(canvas.pixels(), freshPaint(canvas.document, w, h)), 0u);
  // The changed elements are translucent ones, so the boxes below must be composed again with
  // them. 7 comes twice and goes back to its first look.
  for (int step : {7, 0, 49, 14, 7}) {
    Json& e = canvas.document["pages"][0]["elements"][step];
    e["current_state"] = e["current_state"] == "1" ? "0" : "1";
    canvas.canvas.renderFrame();
    EXPECT_LE(canvas.canvas.pictures().bytes(), GetParam());
    EXPECT_EQ(differing(canvas.pixels(), freshPaint(canvas.document, w, h)), 0u) << "after changing " << step;
  }
}

// One 300 x 190 box takes about 228,000 bytes. Zero leaves no room for a picture, 1,200,000 bytes
// has room for about five of the fifty, and 64 MiB can hold them all.
INSTANTIATE_TEST_SUITE_P(Budgets, PictureBudget,
                         ::testing::Values(size_t(0), size_t(400 * 250 * 4 * 3), size_t(64) << 20));

TEST(PictureStore, KeepsThePicturesThatPayOffMostWithinItsBudget) {
  // One large box under a small often-changing one; room for one of them.
  Json big = box("big", 0, 0, 400, 250, "#336699", {{"border-radius", "20px"}});
  Json small = box("small", 10, 10, 40, 20, "#ffffff", {{"text", "B"}}, {{"Type Feedback", "LinkID"}});
  small["states"]["1"] = small["states"]["0"];
  small["states"]["1"]["background-color"] = "#000000";
  CanvasHarness h(pageDocument(Json::array({big, small}), 400, 250), 400, 250);
  // The large picture is 402 x 252 pixels, the small one 42 x 22: room for
  // either, not for both.
  h.canvas.setPictureBudget(402 * 252 * 4 + 2000);
  h.render();
  // Twenty flips make the small box the one that would be repainted often, while the large one
  // stays the same.
  for (int i = 0; i < 20; ++i) {
    h.document["pages"][0]["elements"][1]["current_state"] = i % 2 ? "0" : "1";
    h.canvas.renderFrame();
  }
  EXPECT_EQ(h.canvas.pictures().pictureCount(), 1u);
  // The byte count tells which picture was kept: 3,696 lies below the limit, 405,216 above it.
  EXPECT_LT(h.canvas.pictures().bytes(), 100u * 1024) << "the small, busy picture is kept, not the large one";
  EXPECT_EQ(differing(h.pixels(), freshPaint(h.document, 400, 250)), 0u);
}

// Drives the store directly, without a canvas, and counts how often the paint callback runs. As
// the cases show, a node keeps up to three looks if the budget allows. A fourth replaces the
// oldest, so 1, 2, 3, 4, 1 needs five paints.
TEST(PictureStore, ALookThatComesBackIsCopiedNotPaintedAgain) {
  struct Case {
    const char* name;
    size_t budget;
    std::vector<size_t> keys;  // the node's look, frame by frame
    int paints;
  } cases[] = {
      {"two looks flipping", size_t(1) << 20, {1, 2, 1, 2, 1, 2, 1, 2}, 2},
      {"three looks in turn", size_t(1) << 20, {1, 2, 3, 1, 2, 3, 1, 2, 3}, 3},
      {"a fourth look paints over the oldest", size_t(1) << 20, {1, 2, 3, 4, 1}, 5},
      // Room for the shown picture only: every change is painted.
      {"no room for earlier looks", 50 * 20 * 4 + 100, {1, 2, 1, 2}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureStore store(c.budget);
    const cairo_rectangle_int_t placement{0, 0, 50, 20};
    int paints = 0;
    size_t painted = 0;
    for (size_t key : c.keys) {
      store.beginFrame();
      PictureStore::SlotRef slot = store.shown("node", key, placement);
      // The callback runs when the look has to be painted; a look that is copied leaves both
      // counters alone.
      FramePixels pixels = store.pixels(slot, placement, placement, [&](cairo_t* cr, int, int) {
        ++paints;
        painted = key;
        // Each look its own colour, so a wrong picture shows.
        cairo_set_source_rgb(cr, (key & 1) ? 1 : 0, (key & 2) ? 1 : 0, (key & 4) ? 1 : 0);
        cairo_paint(cr);
      });
      store.endFrame();
      ASSERT_NE(pixels.surface, nullptr);
      // Needed before the memory is read directly, so that drawing Cairo still holds back is
      // written out.
      cairo_surface_flush(pixels.surface);
      const uint32_t pixel = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(pixels.surface));
      // Bits 1, 2 and 4 of the key switch red, green and blue on, so look 3 is opaque yellow,
      // 0xffffff00, and look 4 is blue, 0xff0000ff.
      const uint32_t expected =
          0xff000000u | ((key & 1) ? 0xff0000u : 0u) | ((key & 2) ? 0x00ff00u : 0u) | ((key & 4) ? 0x0000ffu : 0u);
      EXPECT_EQ(pixel, expected) << "look " << key << " (last painted " << painted << ")";
    }
    EXPECT_EQ(paints, c.paints);
    EXPECT_LE(store.bytes(), c.budget);
  }
}

// ---------------------------------------------------------------- identities shared by two layers

TEST(EmulatorCanvasLayers, LayersThatGiveTheSameIdentitiesKeepTheirOwnLooks) {
  struct Case {
    const char* name;
    Json pages;
    std::vector<std::string> shown;
  } cases[] = {
      {"page and sub-page without id",
       Json::array({{{"name", "Main"}, {"elements", Json::array({box("MAIN", 0, 0, 50, 50, "#ff0000")})}},
                    {{"name", "SubPage1"}, {"x", 100}, {"width", 100}, {"height", 100},
                     {"elements", Json::array({box("SUB", 0, 0, 50, 50, "#0000ff")})}}}),
       {"SubPage1"}},
      {"two sub-pages with one id",
       Json::array({{{"id", "p"}, {"elements", Json::array({box("MAIN", 0, 0, 50, 50, "#ff0000")})}},
                    {{"id", "S"}, {"name", "SubPage A"}, {"x", 0}, {"y", 50}, {"width", 100}, {"height", 50},
                     {"elements", Json::array({box("A", 0, 0, 50, 50, "#00ff00")})}},
                    {{"id", "S"}, {"name", "SubPage B"}, {"x", 100}, {"y", 50}, {"width", 100}, {"height", 50},
                     {"elements", Json::array({box("B", 0, 0, 50, 50, "#ffff00")})}}}),
       {"SubPage A", "SubPage B"}},
      {"two sub-pages without id",
       Json::array({{{"id", "p"}, {"elements", Json::array({box("MAIN", 0, 0, 50, 50, "#ff0000")})}},
                    {{"name", "SubPage A"}, {"x", 0}, {"y", 50}, {"width", 100}, {"height", 50},
                     {"elements", Json::array({box("A", 0, 0, 50, 50, "#00ff00")})}},
                    {{"name", "SubPage B"}, {"x", 100}, {"y", 50}, {"width", 100}, {"height", 50},
                     {"elements", Json::array({box("B", 0, 0, 50, 50, "#ffff00")})}}}),
       {"SubPage A", "SubPage B"}},
  };
  for (const auto& c : cases) {
    Json document = {{"global_width", 200}, {"global_height", 100}, {"pages", c.pages}};
    CanvasHarness h(document);
    h.render();
    // The main page is rendered alone first, so the sub-pages join a layer that has already been
    // drawn.
    h.canvas.setShownSubpages(c.shown);
    h.render();
    // Three frames, because layers that took each other's pictures could look right in one frame
    // and wrong in the next.
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(h.pixel(25, 25), kRed) << c.name;
      // A single sub-page lies at x 100, so its box is seen at (125, 25). Two sub-pages lie side
      // by side at y 50, below the main page's box.
      if (c.shown.size() == 1) {
        EXPECT_EQ(h.pixel(125, 25), kBlue) << c.name;
      } else {
        EXPECT_EQ(h.pixel(25, 75), kGreen) << c.name;
        EXPECT_EQ(h.pixel(125, 75), kYellow) << c.name;
      }
      EXPECT_FALSE(h.renderAgainAsksForMore()) << c.name;
      EXPECT_TRUE(h.canvas.lastDamage().empty()) << c.name << ": nothing changed, nothing repainted";
    }
  }
}

// ---------------------------------------------------------------- start pages

TEST(EmulatorCanvasStartPage, AStartPageThatCannotBeShownIsReported) {
  struct Case {
    const char* name;
    Json document;
    EmulatorCanvas::StartPage expected;
    std::optional<std::string> page;
  } cases[] = {
      {"no pages", {{"pages", Json::array()}}, EmulatorCanvas::StartPage::unavailable, std::nullopt},
      {"pages absent", Json::object(), EmulatorCanvas::StartPage::unavailable, std::nullopt},
      {"a number for a page", {{"pages", Json::array({1})}}, EmulatorCanvas::StartPage::unavailable, std::nullopt},
      {"a page without id or name", {{"pages", Json::array({Json::object()})}},
       EmulatorCanvas::StartPage::unavailable, std::nullopt},
      {"an id with a leading blank", {{"pages", Json::array({{{"id", " p"}}})}}, EmulatorCanvas::StartPage::shown,
       "p"},
      {"start_page naming it with the blank",
       {{"start_page", " p"}, {"pages", Json::array({{{"id", "q"}}, {{"id", " p"}}})}},
       EmulatorCanvas::StartPage::shown, "p"},
      {"a name with blanks", {{"pages", Json::array({{{"name", " Home "}}})}}, EmulatorCanvas::StartPage::shown,
       "Home"},
  };
  for (const auto& c : cases) {
    Json document = c.document;
    document["global_width"] = 20;
    document["global_height"] = 10;
    CanvasHarness h(document);
    std::vector<std::string> reported;
    // Set after the canvas is built but before it renders. The test expects exactly one report for
    // an unusable start page and none otherwise.
    h.canvas.setStartPageFailedHandler([&reported](const std::string& reason) { reported.push_back(reason); });
    h.render();
    EXPECT_EQ(h.canvas.startPage(), c.expected) << c.name;
    // Ids and names come back without their blanks, so " p" becomes "p", and a start_page of " p"
    // still finds that page. With no usable page the value is absent.
    EXPECT_EQ(h.canvas.currentPage(), c.page) << c.name;
    EXPECT_EQ(reported.size(), c.expected == EmulatorCanvas::StartPage::unavailable ? 1u : 0u) << c.name;
    if (!reported.empty()) EXPECT_EQ(reported[0], h.canvas.startPageProblem());
  }
}

// ---------------------------------------------------------------- numbers out of all range

namespace {

struct HostileCase {
  const char* name;
  // Gets the whole document as well, for cases that add a page or change the canvas size.
  std::function<void(Json& document, Json& element)> apply;
};

Json& styleOf(Json& element) { return element["states"]["0"]; }

std::vector<HostileCase> hostileCases() {
  // Makes a case that sets one style key. The returned lambda holds copies of key and value, since
  // it runs after this function has returned.
  auto style = [](const char* key, Json value) {
    return [key, value](Json&, Json& e) { styleOf(e)[key] = value; };
  };
  return {
      {"left 1e10px", style("left", "1e10px")},
      {"left -1e10px", style("left", "-1e10px")},
      {"top 1e308px", style("top", "1e308px")},
      {"width 1e308px", style("width", "1e308px")},
      {"height -1e308px", style("height", "-1e308px")},
      {"left as the number 1e308", style("left", 1e308)},
      {"width nan text", style("width", "nan")},
      {"width inf text", style("width", "inf")},
      {"left -inf text", style("left", "-infpx")},
      {"border 1e308px", style("border-width", "1e308px")},
      {"radius 1e308px", style("border-radius", "1e308px")},
      {"font size 1e308px",
       [](Json&, Json& e) {
         styleOf(e)["text"] = "Hi";
         styleOf(e)["font-size"] = "1e308px";
       }},
      {"font size 1e6px",
       [](Json&, Json& e) {
         styleOf(e)["text"] = "Hi";
         styleOf(e)["font-size"] = "1000000px";
       }},
      {"text offset 1e308px",
       [](Json&, Json& e) {
         styleOf(e)["text"] = "Hi";
         styleOf(e)["text-x"] = "1e308px";
         styleOf(e)["text-y"] = "-1e308px";
       }},
      {"glyph size 1e308px",
       [](Json&, Json& e) {
         styleOf(e)["icon"] = "&#x41;";
         styleOf(e)["icon-size"] = "1e308px";
         styleOf(e)["icon-x"] = "1e308px";
       }},
      {"child far out and back",
       [](Json&, Json& e) {
         // The two offsets cancel: 1e308 - 1e308 is 0, so the child could come back into view
         // under a parent that is far outside.
         styleOf(e)["left"] = "1e308px";
         Json child = box("child", 0, 0, 10, 10, "#000000");
         child["states"]["0"]["left"] = "-1e308px";
         e["children"] = Json::array({child});
       }},
      {"slider with far limits and knob",
       [](Json&, Json& e) {
         e["type"] = "slider";
         // The span between the limits, 2e308, is beyond the largest double of about 1.8e308 and
         // becomes infinite, so a position computed from it could be NaN.
         styleOf(e)["slider-up-limit"] = "1e308";
         styleOf(e)["slider-down-limit"] = "-1e308";
         styleOf(e)["slider-touch-size"] = "1e308px";
         e["attributes"] = {{"Value", "1e308"}};
       }},
      {"slider 1e10px wide", [](Json&, Json& e) {
         e["type"] = "slider";
         styleOf(e)["width"] = "1e10px";
       }},
      {"sub-page at 1e308",
       [](Json& d, Json&) {
         // The id is the one the test passes to setShownSubpages(). Here x plus width overflows to
         // infinity, while y plus height cancels to 0.
         d["pages"].push_back({{"id", "s"}, {"x", 1e308}, {"y", -1e308}, {"width", 1e308}, {"height", 1e308},
                               {"elements", Json::array({box("in", 0, 0, 10, 10, "#000000")})}});
       }},
      {"design canvas 1e308 wide", [](Json& d, Json&) { d["global_width"] = 1e308; }},
  };
}

class HostileNumbers : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(HostileNumbers, AreDrawnOrLeftOutNeverUndefined) {
  TempDir dir;
  Json hostile = box("hostile", 0, 0, 50, 50, "#0000ff");
  Json document = pageDocument(Json::array({hostile, box("ok", 150, 50, 40, 40, "#ff0000")}));
  // Changes the element inside the document; the local hostile was copied in and is no longer
  // connected to it.
  GetParam().apply(document, document["pages"][0]["elements"][0]);
  qen::testing::captureStderr();
  CanvasHarness h(document, 200, 100);
  h.render();
  h.canvas.setShownSubpages({"s"});
  h.render();
  qen::testing::capturedStderr();
  EXPECT_EQ(h.canvas.startPage(), EmulatorCanvas::StartPage::shown);
  // A design width of 1e308 is cut to 32768 and changes the scale, so these pixel positions hold
  // just for cases that leave it at 200.
  if (document["global_width"] == 200) {
    EXPECT_EQ(h.pixel(170, 70), kRed) << "the other element is drawn";
    if (document["pages"][0]["elements"][0]["type"] != "slider")  // a slider's overlay may cover it
      EXPECT_EQ(h.canvas.elementAt(170, 70), &h.document["pages"][0]["elements"][1]);
  }
  // The results are ignored: hit testing and a press with its release must simply return, whatever
  // the numbers are.
  h.canvas.elementAt(25, 25);
  h.canvas.pointerDown(1, 25, 25, EmulatorCanvas::PointerKind::touch, 0);
  h.canvas.pointerUp(1);
  h.render();

  // Nothing is left broken for later pages: text and glyphs still draw.
  Json glyph = box("g", 0, 0, 100, 100, "#ffffff",
                   {{"icon", "&#x41;"}, {"icon-color", "#000000"}, {"icon-size", "40px"}, {"text", "Hi"},
                    {"text-color", "#000000"}, {"text-position", "top left"}});
  CanvasHarness after(pageDocument(Json::array({glyph})));
  after.render();
  // The fill is white, so another colour must come from the text or the glyph. More than 50 such
  // pixels show that drawing still works.
  int ink = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) ink += after.pixel(x, y) != kWhite;
  EXPECT_GT(ink, 50);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileNumbers, ::testing::ValuesIn(hostileCases()), [](const auto& info) {
  std::string name = info.param.name;
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ---------------------------------------------------------------- states

TEST(EmulatorCanvas, ANullCurrentStateShowsTheFirstStyleState) {
  Json e = box("e", 0, 0, 50, 50, "#ff0000");
  // As text "10" comes before "2", but as numbers 2 comes first. Just "2" is made green, so the
  // pixel shows which order is used. The right side copies state "0" before the object is
  // replaced.
  e["states"] = {{"10", e["states"]["0"]}, {"2", e["states"]["0"]}};
  e["states"]["2"]["background-color"] = "#00ff00";
  e["current_state"] = nullptr;
  CanvasHarness h(pageDocument(Json::array({e})));
  h.render();
  EXPECT_EQ(h.pixel(25, 25), kGreen);
  // The chosen state is also written back into the document in place of null.
  EXPECT_EQ(h.document["pages"][0]["elements"][0]["current_state"], "2");
}
