// Repainting a frame's damaged area from its steps: steps hidden beneath an
// opaque picture are not drawn at all.

#include <gtest/gtest.h>

#include <vector>

#include "core/cairo_ptr.h"
#include "emulator/scene/frame_compositor.h"

namespace qen {
namespace {

CairoSurfacePtr filled(int width, int height, double r, double g, double b) {
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  CairoPtr cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), r, g, b);
  cairo_paint(cr.get());
  cairo_surface_flush(surface.get());
  return surface;
}

// The row offset is counted in bytes by the stride, then x in 32-bit pixels. The mask drops the
// top byte, which RGB24 leaves undefined, so pure red reads as 0xFF0000.
uint32_t pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                           static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s))[x] &
         0xFFFFFF;
}

DrawOp pictureStep(const char* identity, cairo_rectangle_int_t bounds, bool opaque) {
  DrawOp op{DrawOp::Kind::picture, identity, 1, bounds, 1, 0};
  op.opaque = opaque;
  return op;
}

// One damaged area and the look of the top picture, which together decide whether the page beneath
// has to be drawn.
struct CoverCase {
  const char* what;
  cairo_rectangle_int_t damage;
  bool topOpaque;
  double topAlpha;
  bool lowerDrawn;  // whether the steps beneath the top one are drawn
};

class HiddenSteps : public ::testing::TestWithParam<CoverCase> {};

// A blue video at 20 to 60 lies on a red page, over a white backing. The callback notes each step
// whose pixels are requested, so asked shows what was drawn, and in which order.
TEST_P(HiddenSteps, BeneathAnOpaquePictureCoveringTheDamageNothingIsDrawn) {
  const CoverCase& c = GetParam();
  CairoSurfacePtr backing = filled(100, 100, 1, 1, 1);
  CairoSurfacePtr red = filled(100, 100, 1, 0, 0);
  CairoSurfacePtr blue = filled(40, 40, 0, 0, 1);
  std::vector<DrawOp> ops = {pictureStep("page", {0, 0, 100, 100}, false),
                             pictureStep("video", {20, 20, 40, 40}, c.topOpaque)};
  ops[1].alpha = c.topAlpha;
  std::vector<size_t> asked;
  FrameCompositor::repaint(backing.get(), ops, {c.damage}, [&](size_t i, const cairo_rectangle_int_t&) {
    asked.push_back(i);
    return i == 0 ? FramePixels{red.get(), 0, 0} : FramePixels{blue.get(), 20, 20};
  });
  EXPECT_EQ(asked, c.lowerDrawn ? std::vector<size_t>({0, 1}) : std::vector<size_t>({1}));
  // Blue at half strength over red leaves about 0x80 in the blue byte, above the limit; the red
  // page alone would leave 0.
  EXPECT_GT(pixel(backing.get(), 30, 30) & 0xFF, 0x70u);  // the video on top, opaque or blended
  // This point lies outside the video. It turns red when the damage starts at 0 and otherwise
  // keeps the white of the backing, as nothing outside the damage may be painted.
  EXPECT_EQ(pixel(backing.get(), 5, 5), c.damage.x <= 5 ? 0xFF0000u : 0xFFFFFFu);
}

// Damage from 25 to 45 lies within the video's 20 to 60, and equal edges still count as covered.
// Damage from 0 to 50 needs the page as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, HiddenSteps,
    ::testing::Values(CoverCase{"covered", {25, 25, 20, 20}, true, 1, false},
                      CoverCase{"covered_exactly", {20, 20, 40, 40}, true, 1, false},
                      CoverCase{"reaching_beyond", {0, 0, 50, 50}, true, 1, true},
                      CoverCase{"not_opaque", {25, 25, 20, 20}, false, 1, true},
                      CoverCase{"faded", {25, 25, 20, 20}, true, 0.5, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qen
