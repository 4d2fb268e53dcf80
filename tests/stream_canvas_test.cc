// Stream elements drawn by the real canvas, offscreen, from a real RTSP
// server (tools/test-stream on loopback).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "emulator/media/media_release_chain.h"
#include "support/canvas_harness.h"
#include "support/test_stream_server.h"

namespace qen {
namespace {

using testing::CanvasHarness;
using testing::pageDocument;
using testing::Rgb;
using testing::runUntil;
using testing::TestStreamServer;

constexpr int kDeadlineMs = 20000;

// A 300 by 200 stream element at 50,50 on a white 400 by 300 page: green
// fill, corners rounded by 30, red text.
Json streamElement(const std::string& address, Json extraStyle = Json::object()) {
  Json style = {{"left", "50px"},          {"top", "50px"},
                {"width", "300px"},        {"height", "200px"},
                {"background-color", "#00ff00"}, {"border-radius", "30px"},
                {"text-color", "#ff0000"}, {"stream-url", address}};
  for (auto& [k, v] : extraStyle.items()) style[k] = v;
  return Json{{"id", "cam"}, {"type", "stream"}, {"states", {{"0", style}}}};
}

// Draws a frame whenever one was asked for, until `condition` holds.
bool renderUntil(CanvasHarness& h, const std::function<bool()>& condition, int timeoutMs = kDeadlineMs) {
  return runUntil(
      [&] {
        if (h.dirty) {
          h.dirty = false;
          h.canvas.renderFrame();
        }
        return condition();
      },
      timeoutMs);
}

// Draws the first frames until the start page is shown.
void showStartPage(CanvasHarness& h) {
  h.canvas.renderFrame();
  ASSERT_TRUE(renderUntil(h, [&] { return h.pixel(20, 20) == Rgb{255, 255, 255}; }));
}

// The letterbox bar above a 16:9 picture in the 3:2 box is black; before the
// picture the box shows its green fill there.
bool showsPicture(const CanvasHarness& h) { return h.pixel(200, 55) == Rgb{0, 0, 0}; }

bool showsRedText(const CanvasHarness& h) {
  for (int y = 60; y < 240; ++y)
    for (int x = 60; x < 340; ++x) {
      Rgb c = h.pixel(x, y);
      if (c.r > 150 && c.g < 110 && c.b < 110) return true;
    }
  return false;
}

std::vector<uint32_t> elementPixels(const CanvasHarness& h) {
  std::vector<uint32_t> out;
  for (int y = 50; y < 250; ++y)
    for (int x = 50; x < 350; ++x) {
      Rgb c = h.pixel(x, y);
      out.push_back(static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b));
    }
  return out;
}

class StreamCanvasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestStreamServer(TestStreamServer::Config{0, 640, 360, 25, "smpte"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void TearDown() override { EXPECT_TRUE(runUntil([] { return MediaReleaseChain::instance().idle(); }, kDeadlineMs)); }

  static TestStreamServer* server;
};

TestStreamServer* StreamCanvasTest::server = nullptr;

TEST_F(StreamCanvasTest, MovingPicturesLetterboxedInsideTheRoundedBox) {
  CanvasHarness h(pageDocument(Json::array({streamElement(server->address())}), 400, 300));
  showStartPage(h);
  ASSERT_TRUE(renderUntil(h, [&] { return showsPicture(h); }));

  // Rounded corners show the page; outside the element nothing changes.
  EXPECT_EQ(h.pixel(52, 52), (Rgb{255, 255, 255}));
  EXPECT_EQ(h.pixel(347, 247), (Rgb{255, 255, 255}));
  EXPECT_EQ(h.pixel(200, 245), (Rgb{0, 0, 0}));  // the bar below
  EXPECT_NE(h.pixel(200, 150), (Rgb{0, 0, 0}));  // the picture itself
  EXPECT_EQ(h.pixel(20, 20), (Rgb{255, 255, 255}));

  // Two frames drawn a few pictures apart differ, and new pictures repaint
  // only the element's area.
  const auto first = elementPixels(h);
  bool onlyElementRepainted = true;
  ASSERT_TRUE(renderUntil(h, [&] {
    for (const auto& r : h.canvas.lastDamage())
      if (r.x < 48 || r.y < 48 || r.x + r.width > 352 || r.y + r.height > 252) onlyElementRepainted = false;
    return elementPixels(h) != first;
  }));
  EXPECT_TRUE(onlyElementRepainted);
}

TEST_F(StreamCanvasTest, NewPicturesAskToShowOnlyTheElementsArea) {
  CanvasHarness h(pageDocument(Json::array({streamElement(server->address())}), 400, 300));
  std::vector<cairo_rectangle_int_t> areas;
  h.canvas.setInvalidateAreaHandler([&](const cairo_rectangle_int_t& r) {
    areas.push_back(r);
    h.dirty = true;
  });
  showStartPage(h);
  ASSERT_TRUE(renderUntil(h, [&] { return showsPicture(h); }));
  areas.clear();
  ASSERT_TRUE(renderUntil(h, [&] { return areas.size() >= 10; }));
  for (const auto& r : areas) {
    EXPECT_GE(r.x, 48);
    EXPECT_GE(r.y, 48);
    EXPECT_LE(r.x + r.width, 352);
    EXPECT_LE(r.y + r.height, 252);
  }
}

// A 16:9 box of 320 by 180 at 40,30 with square corners: the picture fills
// it without bands.
Json wideElement(const std::string& address) {
  return streamElement(address, {{"left", "40px"}, {"top", "30px"}, {"width", "320px"}, {"height", "180px"},
                                 {"border-radius", "0px"}});
}

// Colours of the test picture's bars: white on the left, blue on the right.
bool white(const Rgb& c) { return c.r > 200 && c.g > 200 && c.b > 200; }
bool blue(const Rgb& c) { return c.b > 150 && c.r < 80 && c.g < 80; }

// The page around the wide element is orange.
constexpr Rgb kPage{255, 128, 0};
Json widePage(const std::string& address) {
  return pageDocument(Json::array({wideElement(address)}), 400, 300, {{"background_color", "#ff8000"}});
}

CairoRegionPtr regionOf(const cairo_rectangle_int_t& r) { return CairoRegionPtr(cairo_region_create_rectangle(&r)); }

TEST_F(StreamCanvasTest, NewPicturesKeepTheSceneAndRepaintOnlyTheirArea) {
  CanvasHarness h(widePage(server->address()));
  h.canvas.renderFrame();
  ASSERT_TRUE(renderUntil(h, [&] { return white(h.pixel(42, 32)); })) << h.pixel(42, 32);
  CairoRegionPtr asked(cairo_region_create());
  h.canvas.setInvalidateAreaHandler(
      [&](const cairo_rectangle_int_t& r) { cairo_region_union_rectangle(asked.get(), &r); });

  // Frames shown only where pictures asked, as a window shows them.
  int kept = 0, rebuilt = 0;
  bool onlyElement = true;
  const auto first = elementPixels(h);
  const auto drawAsked = [&] {
    if (h.dirty || cairo_region_is_empty(asked.get())) return;
    CairoRegionPtr shown(std::exchange(asked, CairoRegionPtr(cairo_region_create())));
    h.canvas.renderFrame(shown.get());
    (h.canvas.lastFrameKeptScene() ? kept : rebuilt)++;
    for (const auto& r : h.canvas.lastDamage())
      if (r.x < 40 || r.y < 30 || r.x + r.width > 360 || r.y + r.height > 210) onlyElement = false;
  };
  ASSERT_TRUE(runUntil(
      [&] {
        drawAsked();
        return kept >= 10 && elementPixels(h) != first;
      },
      kDeadlineMs));
  EXPECT_EQ(rebuilt, 0);
  EXPECT_TRUE(onlyElement);
  EXPECT_EQ(h.pixel(20, 20), kPage);

  // Such a frame is shown straight from the video picture, and shows what
  // the whole frame holds.
  ASSERT_TRUE(runUntil(
      [&] {
        drawAsked();
        return h.canvas.presentsPictureDirectly();
      },
      kDeadlineMs));
  CairoSurfacePtr window(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 300));
  CairoPtr cr(cairo_create(window.get()));
  h.canvas.present(cr.get());
  cr.reset();
  cairo_surface_flush(window.get());
  const auto frame = h.pixels();
  EXPECT_FALSE(h.canvas.presentsPictureDirectly());  // read whole: copied in
  const unsigned char* shown = cairo_image_surface_get_data(window.get());
  const ptrdiff_t stride = cairo_image_surface_get_stride(window.get());
  int differing = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      const auto* row = reinterpret_cast<const uint32_t*>(shown + y * stride);
      if ((row[x] & 0xFFFFFF) != frame[static_cast<size_t>(y) * 400 + static_cast<size_t>(x)]) ++differing;
    }
  EXPECT_EQ(differing, 0);

  // Shown beyond what asked (another window uncovered it, say): built anew.
  const auto all = regionOf({0, 0, 400, 300});
  h.canvas.renderFrame(all.get());
  EXPECT_FALSE(h.canvas.lastFrameKeptScene());

  // Anything else that asks for a frame has it built anew, even shown only
  // where a picture asked.
  h.document["pages"][0]["background_color"] = "#0000ff";
  h.canvas.requestRedraw();
  ASSERT_TRUE(runUntil([&] { return !cairo_region_is_empty(asked.get()); }, kDeadlineMs));
  h.canvas.renderFrame(asked.get());
  EXPECT_FALSE(h.canvas.lastFrameKeptScene());
  EXPECT_EQ(h.pixel(20, 20), (Rgb{0, 0, 255}));
}

struct ScaleCase {
  int width, height;  // the viewport for the 400 by 300 canvas
};

class StreamFill : public StreamCanvasTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(StreamFill, PictureFillsTheBoxAfterTheViewChangesSize) {
  CanvasHarness h(widePage(server->address()));
  h.canvas.renderFrame();
  ASSERT_TRUE(renderUntil(h, [&] { return white(h.pixel(42, 32)); })) << h.pixel(42, 32);

  h.canvas.setViewport(GetParam().width, GetParam().height);
  const double s = GetParam().width / 400.0;
  const int x0 = static_cast<int>(std::ceil(40 * s)), y0 = static_cast<int>(std::ceil(30 * s));
  const int x1 = static_cast<int>(std::floor(360 * s)), y1 = static_cast<int>(std::floor(210 * s));
  const auto fills = [&] {
    return white(h.pixel(x0 + 1, y0 + 1)) && blue(h.pixel(x1 - 2, y0 + 1)) && white(h.pixel(x0 + 1, (y0 + y1) / 2)) &&
           blue(h.pixel(x1 - 2, (y0 + y1) / 2));
  };
  h.dirty = true;
  ASSERT_TRUE(renderUntil(h, fills));
  // Still so once pictures at the new size came, and nothing spills over.
  renderUntil(h, [] { return false; }, 300);
  EXPECT_TRUE(fills());
  EXPECT_EQ(h.pixel(x0 - 2, (y0 + y1) / 2), kPage);
  EXPECT_EQ(h.pixel(x1 + 1, (y0 + y1) / 2), kPage);
  EXPECT_EQ(h.pixel((x0 + x1) / 2, y0 - 2), kPage);
  EXPECT_EQ(h.pixel((x0 + x1) / 2, y1 + 1), kPage);
}

INSTANTIATE_TEST_SUITE_P(Views, StreamFill,
                         ::testing::Values(ScaleCase{400, 300}, ScaleCase{800, 600}, ScaleCase{500, 375},
                                           ScaleCase{300, 225}));

TEST_F(StreamCanvasTest, UnreachableAddressShowsTheErrorTextInTheTextColour) {
  CanvasHarness h(pageDocument(Json::array({streamElement("rtsp://127.0.0.1:1/none")}), 400, 300));
  showStartPage(h);
  ASSERT_TRUE(renderUntil(h, [&] { return showsRedText(h); }));
  EXPECT_EQ(h.pixel(55, 150), (Rgb{0, 255, 0}));  // on the element's own fill
}

TEST_F(StreamCanvasTest, EmptyAddressShowsOnlyTheDecoration) {
  const size_t released = MediaReleaseChain::instance().finished();
  CanvasHarness h(pageDocument(Json::array({streamElement("  ")}), 400, 300));
  showStartPage(h);
  renderUntil(h, [] { return false; }, 500);
  for (int y = 60; y < 240; y += 10)
    for (int x = 60; x < 340; x += 10) ASSERT_EQ(h.pixel(x, y), (Rgb{0, 255, 0})) << x << "," << y;
  EXPECT_FALSE(h.dirty);  // nothing animates
  EXPECT_EQ(MediaReleaseChain::instance().finished(), released);
}

TEST_F(StreamCanvasTest, DisabledThroughTheDocumentReleasesThePlayerAndEnabledPlaysAgain) {
  CanvasHarness h(pageDocument(Json::array({streamElement(server->address())}), 400, 300));
  showStartPage(h);
  ASSERT_TRUE(renderUntil(h, [&] { return showsPicture(h); }));

  const size_t released = MediaReleaseChain::instance().finished();
  Json& element = h.document["pages"][0]["elements"][0];
  element["attributes"] = {{"Enable", "0"}};
  h.dirty = true;
  ASSERT_TRUE(renderUntil(h, [&] { return MediaReleaseChain::instance().finished() == released + 1; }));
  h.dirty = true;
  renderUntil(h, [] { return false; }, 200);
  // The decoration alone, dimmed.
  EXPECT_EQ(h.pixel(200, 55), (Rgb{204, 255, 204}));

  element["attributes"] = {{"Enable", "1"}};
  h.dirty = true;
  ASSERT_TRUE(renderUntil(h, [&] { return showsPicture(h); }));
}

TEST_F(StreamCanvasTest, StateWithAnotherAddressPlaysThatAddress) {
  TestStreamServer square(TestStreamServer::Config{0, 360, 360, 25, "ball"});
  Json element = streamElement(server->address());
  element["states"]["1"] = element["states"]["0"];
  element["states"]["1"]["stream-url"] = square.address();
  CanvasHarness h(pageDocument(Json::array({element}), 400, 300));
  showStartPage(h);
  // The first address is still opening when the state changes.
  h.document["pages"][0]["elements"][0]["current_state"] = "1";
  h.dirty = true;
  // A square picture in the 3:2 box: bars left and right, none above.
  ASSERT_TRUE(renderUntil(h, [&] { return h.pixel(60, 150) == Rgb{0, 0, 0} && h.pixel(200, 55) == Rgb{0, 0, 0}; }));
  renderUntil(h, [] { return false; }, 500);
  EXPECT_EQ(h.pixel(60, 150), (Rgb{0, 0, 0}));
}

TEST_F(StreamCanvasTest, LeavingThePageReleasesThePlayer) {
  Json document = pageDocument(Json::array({streamElement(server->address())}), 400, 300);
  document["pages"].push_back({{"id", "other"}, {"name", "Other"}, {"elements", Json::array()}});
  CanvasHarness h(std::move(document));
  showStartPage(h);
  ASSERT_TRUE(renderUntil(h, [&] { return showsPicture(h); }));
  const size_t released = MediaReleaseChain::instance().finished();
  TaskScope scope;
  scope.spawn(h.canvas.loadPage("other"));
  ASSERT_TRUE(renderUntil(h, [&] { return MediaReleaseChain::instance().finished() == released + 1; }));
}

}  // namespace
}  // namespace qen
