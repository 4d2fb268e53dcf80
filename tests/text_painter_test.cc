/*
 * Checks text layout and painting through Pango and Cairo, from font settings to the pixels that
 * come out. Layout tests build a layout from a style, an optional wrap width and an alignment,
 * then compare TextPainter's measurements with Pango's getters. Painting tests draw on an
 * in-memory canvas and look at the bounding box of the ink, with a few pixels of tolerance for
 * smoothed edges. The central rule is that a layout is measured in canvas units and stays the same
 * whatever scale it is painted at. The layouts depend on a shared Pango context and font map, so a
 * test that changes either must put it back.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/cairo_ptr.h"
#include "emulator/scene/element_style.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/scene/text_painter.h"

using namespace qen;

namespace {

// Has no line breaks of its own, so a line count above one comes from wrapping alone.
constexpr const char* kLongText = "The quick brown fox jumps over the lazy dog and keeps on running far away";

// Leaves the other fields at their defaults, which some tests rely on: the font description test
// expects the family "Sans" without setting it.
TextStyle styleOfSize(double size) {
  TextStyle style;
  style.size = size;
  return style;
}

// An ARGB32 surface with its drawing context.
struct Canvas {
  // Declared before the context because members are initialised in this order and the context is
  // created from the surface.
  CairoSurfacePtr surface;
  CairoPtr cr;
  Canvas(int width, int height)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr(cairo_create(surface.get())) {}

  // Alpha (0..255) of the pixel at (x, y).
  int alphaAt(int x, int y) {
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    // The stride is the row length in bytes and can exceed four times the width, so rows are
    // stepped by it: with a stride of 800, pixel (3, 2) is at byte 2 * 800 + 3 * 4 = 1612. ARGB32
    // stores a pixel as a native 32-bit integer with alpha in the top byte, so the shift works for
    // either byte order.
    uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return static_cast<int>(pixel >> 24);
  }

  struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
    bool empty() const { return right < left; }
    // The far edge is inclusive, so one is added to reach the pixel's outer side: columns 10 to 19
    // have their centre at 15 and a width of 10.
    double centreX() const { return (left + right + 1) / 2.0; }
    double centreY() const { return (top + bottom + 1) / 2.0; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
  };

  // Bounding box of the pixels that carry ink (alpha above a threshold).
  Box inkBox(int threshold = 40) {
    const int width = cairo_image_surface_get_width(surface.get());
    const int height = cairo_image_surface_get_height(surface.get());
    // Starts inside out, so the first inked pixel sets all four sides through min and max.
    Box box{width, height, -1, -1};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (alphaAt(x, y) > threshold) {
          box.left = std::min(box.left, x);
          box.top = std::min(box.top, y);
          box.right = std::max(box.right, x);
          box.bottom = std::max(box.bottom, y);
        }
    // No pixel passed the threshold: the starting values would report the canvas size as left and
    // top, so a plain empty box is returned instead.
    if (box.right < 0) return Box{};
    return box;
  }
};

// How a target is scaled: by the user matrix or by the surface's device scale
// (the way a HiDPI window or a thumbnail would be drawn).
struct Target {
  double scale;
  bool deviceScale;
};

// Shrinking, enlarging and fractional scales, where rounding glyph positions to device pixels
// would change the line widths. One third and two appear in both ways of scaling.
const Target kTargets[] = {{0.5, false},        {2.0, false}, {1.0 / 3.0, false}, {0.625, false},
                           {1.5, false},        {4.0, false}, {1.0 / 3.0, true},  {2.0, true},
                           {640.0 / 1920, false}};

// Paints only for the effect that painting may have on the layout. The small surface may cut the
// text off, which does not matter because its pixels are never read.
void paintInto(const Target& target, PangoLayout* layout) {
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64));
  if (target.deviceScale) cairo_surface_set_device_scale(surface.get(), target.scale, target.scale);
  CairoPtr cr(cairo_create(surface.get()));
  if (!target.deviceScale) cairo_scale(cr.get(), target.scale, target.scale);
  TextPainter::paint(cr.get(), layout, Colour{0, 0, 0, 1}, 0, 0);
}

// ---- scale independence ----

struct ScaleCase {
  const char* text;
  double size;
  int weight;
  // Without a value the text is laid out unwrapped.
  std::optional<double> wrapWidth;
  TextAlign align;
};

class TextPainterScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(TextPainterScale, LayoutDoesNotDependOnTheScaleItIsPaintedAt) {
  const auto& c = GetParam();
  TextStyle style = styleOfSize(c.size);
  style.weight = c.weight;
  // This layout is never painted, so its size and line count are the yardstick for the painted
  // ones.
  auto reference = TextPainter::createLayout(c.text, style, c.wrapWidth, c.align);
  auto before = TextPainter::logicalExtents(reference.get());
  int lines = pango_layout_get_line_count(reference.get());
  // A width of zero would make the comparisons below pass without showing anything.
  ASSERT_GT(before.width, 0);
  for (const Target& target : kTargets) {
    // Each target gets a new layout, so a change caused by one scale cannot hide in or spill into
    // the next.
    auto layout = TextPainter::createLayout(c.text, style, c.wrapWidth, c.align);
    paintInto(target, layout.get());
    auto after = TextPainter::logicalExtents(layout.get());
    EXPECT_DOUBLE_EQ(after.width, before.width) << "scale " << target.scale << " device " << target.deviceScale;
    EXPECT_DOUBLE_EQ(after.height, before.height) << "scale " << target.scale << " device " << target.deviceScale;
    EXPECT_EQ(pango_layout_get_line_count(layout.get()), lines) << "scale " << target.scale;
    // A layout made after painting somewhere else is the same too.
    auto fresh = TextPainter::createLayout(c.text, style, c.wrapWidth, c.align);
    EXPECT_DOUBLE_EQ(TextPainter::logicalExtents(fresh.get()).width, before.width) << "scale " << target.scale;
  }
}

// Narrow letters, where a rounding error per glyph adds up, stand beside bold and wrapped texts.
// In the wrapped ones a slightly different width could move a break and change the line count.
INSTANTIATE_TEST_SUITE_P(
    Table, TextPainterScale,
    ::testing::Values(ScaleCase{"Hello", 20, 400, std::nullopt, TextAlign::left},
                      ScaleCase{"Hello World 123", 20, 700, std::nullopt, TextAlign::left},
                      ScaleCase{"iiiiiiiiiiiiiiiiiiii", 13, 400, std::nullopt, TextAlign::left},
                      ScaleCase{"Wrapped text that needs several lines", 17, 400, 120.0, TextAlign::left},
                      ScaleCase{kLongText, 20, 400, 200.0, TextAlign::center},
                      ScaleCase{kLongText, 20, 400, 180.0, TextAlign::right},
                      ScaleCase{kLongText, 15, 600, 97.0, TextAlign::justify}));

TEST(TextPainterScaleTest, PaintedInkScalesWithTheTarget) {
  TextStyle style = styleOfSize(20);
  auto layout = TextPainter::createLayout("Hamburg", style);
  Canvas small(200, 60);
  TextPainter::paint(small.cr.get(), layout.get(), Colour{0, 0, 0, 1}, 10, 10);
  Canvas big(400, 120);
  cairo_scale(big.cr.get(), 2, 2);
  // The offset goes through the doubled matrix too, so the ink's left and top should double along
  // with its size: ink starting at pixel 12 on the small canvas is expected near 24 here.
  TextPainter::paint(big.cr.get(), layout.get(), Colour{0, 0, 0, 1}, 10, 10);
  auto a = small.inkBox();
  auto b = big.inkBox();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NEAR(b.width(), 2 * a.width(), 3);
  EXPECT_NEAR(b.height(), 2 * a.height(), 3);
  EXPECT_NEAR(b.left, 2 * a.left, 2);
  EXPECT_NEAR(b.top, 2 * a.top, 2);
}

// ---- sizes in canvas units ----

TEST(TextPainterSizeTest, FontSizeIsInCanvasUnits) {
  // The temporary layout lives until the end of the full expression, so the raw pointer is valid
  // during the call, and the size comes back by value.
  auto size20 = TextPainter::logicalSize(TextPainter::createLayout("Hello", styleOfSize(20)).get());
  auto size40 = TextPainter::logicalSize(TextPainter::createLayout("Hello", styleOfSize(40)).get());
  // One line of a 20-unit font is a little taller than 20 units (ascent plus descent).
  EXPECT_GE(size20.second, 20);
  EXPECT_LE(size20.second, 30);
  // Doubling this closely needs unhinted metrics; glyph widths rounded to whole pixels would drift
  // further apart.
  EXPECT_NEAR(size40.first, 2 * size20.first, 0.05);
  EXPECT_NEAR(size40.second, 2 * size20.second, 0.05);
}

TEST(TextPainterSizeTest, FontDescriptionUsesAnAbsoluteSize) {
  TextStyle style = styleOfSize(20);
  // The caller owns the returned description and frees it below.
  PangoFontDescription* font = TextPainter::newFontDescription(style);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(font));
  // Pango counts in 1/1024 units, so 20 becomes 20480. Being absolute, the size is not in points
  // and is not multiplied by a screen resolution.
  EXPECT_EQ(pango_font_description_get_size(font), 20 * PANGO_SCALE);
  EXPECT_STREQ(pango_font_description_get_family(font), "Sans");
  pango_font_description_free(font);
}

TEST(TextPainterSizeTest, SystemResolutionDoesNotLeakIn) {
  TextStyle style = styleOfSize(20);
  auto before = TextPainter::logicalSize(TextPainter::createLayout("Hello", style).get());
  // What a desktop text-scaling setting changes: the font map's and the
  // default screen resolution.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  double oldResolution = pango_cairo_font_map_get_resolution(PANGO_CAIRO_FONT_MAP(map));
  // The layout made next would come out larger if its font size or context still followed the font
  // map's resolution.
  pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), oldResolution * 2);
  auto during = TextPainter::logicalSize(TextPainter::createLayout("Hello", style).get());
  // Restored before the comparisons, because the default font map is shared with the other tests.
  pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), oldResolution);
  EXPECT_DOUBLE_EQ(during.first, before.first);
  EXPECT_DOUBLE_EQ(during.second, before.second);
  // A resolution set on the context itself takes precedence over the font map's.
  EXPECT_DOUBLE_EQ(pango_cairo_context_get_resolution(TextPainter::context()), 96);
}

TEST(TextPainterSizeTest, ContextHasUnhintedMetrics) {
  // The options belong to the context and are not freed here; Pango returns null if none were set.
  const cairo_font_options_t* options = pango_cairo_context_get_font_options(TextPainter::context());
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(cairo_font_options_get_hint_metrics(options), CAIRO_HINT_METRICS_OFF);
  EXPECT_EQ(cairo_font_options_get_hint_style(options), CAIRO_HINT_STYLE_NONE);
  EXPECT_EQ(cairo_font_options_get_antialias(options), CAIRO_ANTIALIAS_GRAY);
  // With rounding on, Pango would move glyphs to whole units, and widths would no longer grow in
  // proportion to the font size.
  EXPECT_FALSE(pango_context_get_round_glyph_positions(TextPainter::context()));
}

// ---- wrapping and alignment ----

TEST(TextPainterWrapTest, WrappingAtAWidthGivesMoreLines) {
  TextStyle style = styleOfSize(20);
  auto unwrapped = TextPainter::createLayout(kLongText, style);
  auto wrapped = TextPainter::createLayout(kLongText, style, 150.0);
  EXPECT_EQ(pango_layout_get_line_count(unwrapped.get()), 1);
  EXPECT_GT(pango_layout_get_line_count(wrapped.get()), 3);
  auto [width, height] = TextPainter::logicalSize(wrapped.get());
  EXPECT_LE(width, 150);
  // The logical width is that of the longest line and may fall short of 150, while the block keeps
  // the full wrap width once the text has wrapped.
  EXPECT_DOUBLE_EQ(TextPainter::blockSize(wrapped.get()).first, 150);
  EXPECT_GT(height, TextPainter::logicalSize(unwrapped.get()).second * 3);
}

TEST(TextPainterWrapTest, AWordLongerThanTheWidthBreaksInside) {
  // One word without a place to break: wrapping at word boundaries alone would leave a single line
  // wider than 80.
  auto layout = TextPainter::createLayout("Donaudampfschifffahrtsgesellschaft", styleOfSize(20), 80.0);
  EXPECT_GT(pango_layout_get_line_count(layout.get()), 1);
  EXPECT_LE(TextPainter::logicalSize(layout.get()).first, 80);
}

TEST(TextPainterWrapTest, NoWidthMeansNoWrapping) {
  // A width of zero counts as no width, the same as an absent one; Pango reports -1 for a layout
  // that does not wrap.
  for (std::optional<double> width : {std::optional<double>(), std::optional<double>(0.0)}) {
    auto layout = TextPainter::createLayout(kLongText, styleOfSize(20), width);
    EXPECT_EQ(pango_layout_get_line_count(layout.get()), 1);
    EXPECT_EQ(pango_layout_get_width(layout.get()), -1);
  }
}

// Pango has no justified alignment: justifying is a separate flag, so that case expects left
// alignment with the flag set.
struct AlignCase {
  TextAlign align;
  PangoAlignment expected;
  bool justify;
};

class TextPainterAlign : public ::testing::TestWithParam<AlignCase> {};

// Horizontal centre of each line of a layout.
std::vector<double> lineCentres(PangoLayout* layout) {
  std::vector<double> centres;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  // A layout has at least one line, even for empty text, so the iterator can be read before it is
  // advanced.
  do {
    PangoRectangle line;
    pango_layout_iter_get_line_extents(iter, nullptr, &line);
    // Extents are in Pango units: a line at x 10240 with a width of 20480 has its centre at 20480
    // / 1024 = 20.
    centres.push_back((line.x + line.width / 2.0) / PANGO_SCALE);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return centres;
}

TEST_P(TextPainterAlign, AlignsLinesWithinTheTextBlock) {
  const auto& c = GetParam();
  TextStyle style = styleOfSize(20);
  // A left-aligned layout of the same text and width supplies the line count that the other
  // alignments must match.
  auto left = TextPainter::createLayout(kLongText, style, 220.0, TextAlign::left);
  auto layout = TextPainter::createLayout(kLongText, style, 220.0, c.align);
  EXPECT_EQ(pango_layout_get_alignment(layout.get()), c.expected);
  EXPECT_EQ(static_cast<bool>(pango_layout_get_justify(layout.get())), c.justify);
  // Same breaks whatever the alignment; a wrapped text's block is the wrap width.
  EXPECT_EQ(pango_layout_get_line_count(layout.get()), pango_layout_get_line_count(left.get()));
  EXPECT_DOUBLE_EQ(TextPainter::blockSize(layout.get()).first, 220);

  // A text that fits keeps its own width.
  auto shortText = TextPainter::createLayout("Hi there", style, 220.0, c.align);
  EXPECT_EQ(pango_layout_get_line_count(shortText.get()), 1);
  auto e = TextPainter::logicalExtents(shortText.get());
  // The text starts at zero for right and centre alignment too: the block shrinks to the text, so
  // there is no free space on its left within the 220 units.
  EXPECT_NEAR(e.left, 0, 1e-9);
  EXPECT_NEAR(TextPainter::blockSize(shortText.get()).first, e.width, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, TextPainterAlign,
                         ::testing::Values(AlignCase{TextAlign::left, PANGO_ALIGN_LEFT, false},
                                           AlignCase{TextAlign::right, PANGO_ALIGN_RIGHT, false},
                                           AlignCase{TextAlign::end, PANGO_ALIGN_RIGHT, false},
                                           AlignCase{TextAlign::center, PANGO_ALIGN_CENTER, false},
                                           AlignCase{TextAlign::justify, PANGO_ALIGN_LEFT, true}));

TEST(TextPainterWrapTest, CentredLinesSitInTheMiddleOfTheBlock) {
  TextStyle style = styleOfSize(20);
  // Fits: the block is the longest line.
  auto fits = TextPainter::createLayout("A much longer first line\nshort", style, 400.0, TextAlign::center);
  double fitsWidth = TextPainter::blockSize(fits.get()).first;
  EXPECT_LT(fitsWidth, 400);
  // The longest line fills the block and the short one is centred against it, so both centres lie
  // at half the block's width and not at 200, half the wrap width.
  for (double centre : lineCentres(fits.get())) EXPECT_NEAR(centre, fitsWidth / 2, 0.5);
  // Wrapped: the block is the wrap width.
  auto wrapped = TextPainter::createLayout(kLongText, style, 230.0, TextAlign::center);
  auto centres = lineCentres(wrapped.get());
  EXPECT_GT(centres.size(), 2u);
  // Half of the wrap width: 230 / 2 = 115.
  for (double centre : centres) EXPECT_NEAR(centre, 115, 0.5);
  // Right-aligned lines end at the block's right edge.
  auto right = TextPainter::createLayout(kLongText, style, 230.0, TextAlign::right);
  PangoLayoutIter* iter = pango_layout_get_iter(right.get());
  // Only the right edges are compared, because the left ones differ with the length of each line.
  do {
    PangoRectangle line;
    pango_layout_iter_get_line_extents(iter, nullptr, &line);
    EXPECT_NEAR(static_cast<double>(line.x + line.width) / PANGO_SCALE, 230, 0.5);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
}

// ---- style attributes ----

bool hasAttribute(PangoLayout* layout, PangoAttrType type, int value) {
  PangoAttrList* list = pango_layout_get_attributes(layout);
  // Pango returns null for a layout that has no attribute list, which counts as not found.
  if (!list) return false;
  bool found = false;
  GSList* all = pango_attr_list_get_attributes(list);
  for (GSList* it = all; it; it = it->next) {
    auto* attribute = static_cast<PangoAttribute*>(it->data);
    // The type is compared first, so the cast to the integer form is reached only for the type
    // asked for.
    if (attribute->klass->type == type && reinterpret_cast<PangoAttrInt*>(attribute)->value == value) found = true;
  }
  // The list holds copies of the attributes, so both the list and its elements are freed; the
  // attribute list itself stays with the layout.
  g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
  return found;
}

struct WeightCase {
  int weight;
  PangoWeight expected;
};

class TextPainterWeight : public ::testing::TestWithParam<WeightCase> {};

TEST_P(TextPainterWeight, SetsTheFontWeight) {
  TextStyle style = styleOfSize(20);
  style.weight = GetParam().weight;
  auto layout = TextPainter::createLayout("Hello", style);
  // Belongs to the layout, so it must not be freed, and it is null if no font was set.
  const PangoFontDescription* font = pango_layout_get_font_description(layout.get());
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(pango_font_description_get_weight(font), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TextPainterWeight,
                         ::testing::Values(WeightCase{300, PANGO_WEIGHT_LIGHT}, WeightCase{400, PANGO_WEIGHT_NORMAL},
                                           WeightCase{500, PANGO_WEIGHT_MEDIUM},
                                           WeightCase{600, PANGO_WEIGHT_SEMIBOLD},
                                           WeightCase{700, PANGO_WEIGHT_BOLD}));

TEST(TextPainterStyleTest, BoldIsWiderThanNormal) {
  TextStyle normal = styleOfSize(20);
  TextStyle bold = normal;
  bold.weight = 700;
  // Both layouts use the same text and size, so the weight alone accounts for the difference in
  // width.
  EXPECT_GT(TextPainter::logicalSize(TextPainter::createLayout("Hello World", bold).get()).first,
            TextPainter::logicalSize(TextPainter::createLayout("Hello World", normal).get()).first);
}

TEST(TextPainterStyleTest, ItalicUnderlineAndStrikeThrough) {
  TextStyle style = styleOfSize(20);
  auto plain = TextPainter::createLayout("Hello", style);
  EXPECT_EQ(pango_font_description_get_style(pango_layout_get_font_description(plain.get())), PANGO_STYLE_NORMAL);
  // The undecorated layout is checked first, which shows that the attributes found further down
  // come from the style and are not there by default.
  EXPECT_FALSE(hasAttribute(plain.get(), PANGO_ATTR_UNDERLINE, PANGO_UNDERLINE_SINGLE));
  EXPECT_FALSE(hasAttribute(plain.get(), PANGO_ATTR_STRIKETHROUGH, TRUE));

  style.italic = true;
  style.underline = true;
  style.strikeThrough = true;
  auto decorated = TextPainter::createLayout("Hello", style);
  EXPECT_EQ(pango_font_description_get_style(pango_layout_get_font_description(decorated.get())),
            PANGO_STYLE_ITALIC);
  EXPECT_TRUE(hasAttribute(decorated.get(), PANGO_ATTR_UNDERLINE, PANGO_UNDERLINE_SINGLE));
  EXPECT_TRUE(hasAttribute(decorated.get(), PANGO_ATTR_STRIKETHROUGH, TRUE));
}

TEST(TextPainterStyleTest, FamilyAsGiven) {
  TextStyle style = styleOfSize(20);
  style.family = "DejaVu Serif";
  auto layout = TextPainter::createLayout("Hello", style);
  EXPECT_STREQ(pango_font_description_get_family(pango_layout_get_font_description(layout.get())), "DejaVu Serif");
}

TEST(TextPainterStyleTest, LineHeightIsAMultipleOfTheFontSize) {
  TextStyle style = styleOfSize(20);
  style.lineHeight = 2.0;
  auto layout = TextPainter::createLayout("one\ntwo\nthree", style);
  EXPECT_EQ(pango_layout_get_line_count(layout.get()), 3);
  // Three lines of 2.0 * 20 = 40 units each make 120, whatever the font's own ascent and descent.
  EXPECT_NEAR(TextPainter::logicalSize(layout.get()).second, 3 * 2.0 * 20, 0.01);
  // The attribute holds the line height in Pango units: 40 * 1024 = 40960.
  EXPECT_TRUE(hasAttribute(layout.get(), PANGO_ATTR_ABSOLUTE_LINE_HEIGHT, 40 * PANGO_SCALE));

  // Without a line height the font's natural one applies, so three lines are compared with three
  // times a single measured line.
  style.lineHeight = std::nullopt;
  auto normal = TextPainter::createLayout("one\ntwo\nthree", style);
  double oneLine = TextPainter::logicalSize(TextPainter::createLayout("one", style).get()).second;
  EXPECT_NEAR(TextPainter::logicalSize(normal.get()).second, 3 * oneLine, 0.01);
}

// ---- painting ----

TEST(TextPainterPaintTest, PaintsInTheGivenColourAtThePosition) {
  Canvas canvas(200, 60);
  auto layout = TextPainter::createLayout("\u2588\u2588\u2588", styleOfSize(30));  // full blocks
  TextPainter::paint(canvas.cr.get(), layout.get(), Colour{255, 0, 0, 1}, 20, 5);
  auto box = canvas.inkBox();
  ASSERT_FALSE(box.empty());
  // One pixel of slack on each side allows for a smoothed edge that reaches just outside the
  // requested position.
  EXPECT_GE(box.left, 19);
  EXPECT_GE(box.top, 4);
  cairo_surface_flush(canvas.surface.get());
  const unsigned char* data = cairo_image_surface_get_data(canvas.surface.get());
  const int stride = cairo_image_surface_get_stride(canvas.surface.get());
  // The block glyphs are solid, so the pixel in the middle of the ink is fully covered and shows
  // the pure colour without edge smoothing.
  uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + static_cast<int>(box.centreY()) * stride +
                                                      static_cast<int>(box.centreX()) * 4);
  // Alpha and red are full, green and blue zero. ARGB32 colours are premultiplied, which changes
  // nothing at full alpha.
  EXPECT_EQ(pixel, 0xffff0000u);
}

struct FitCase {
  const char* glyph;
  double x, y, w, h;
};

class TextPainterFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(TextPainterFit, GlyphIsScaledToFitAndCentred) {
  const auto& c = GetParam();
  Canvas canvas(300, 300);
  TextStyle style = styleOfSize(24);
  TextPainter::paintGlyphFitted(canvas.cr.get(), c.glyph, style, c.x, c.y, c.w, c.h);
  auto box = canvas.inkBox();
  ASSERT_FALSE(box.empty());
  // The glyph may overshoot the rectangle by one pixel of smoothing; the same slack applies on all
  // four sides.
  EXPECT_GE(box.left, c.x - 1);
  EXPECT_GE(box.top, c.y - 1);
  EXPECT_LE(box.right, c.x + c.w + 1);
  EXPECT_LE(box.bottom, c.y + c.h + 1);

  // Uniform scale to fit: the logical box touches the rectangle on one axis.
  auto [lw, lh] = IconSymbol::measureGlyph(c.glyph, style);
  // The smaller ratio wins, so neither side overflows: a glyph box of 24 by 30 in a rectangle of
  // 30 by 150 gives min(1.25, 5) = 1.25 and a fitted size of 30 by 37.5.
  double f = std::min(c.w / lw, c.h / lh);
  double fittedWidth = lw * f;
  double fittedHeight = lh * f;
  EXPECT_TRUE(std::abs(fittedWidth - c.w) < 1e-6 || std::abs(fittedHeight - c.h) < 1e-6);
  // The ink is a fair share of the fitted box and centred across it.
  EXPECT_GT(box.width(), fittedWidth * 0.5);
  // Only the horizontal centre is compared: a rectangle at x 10 with width 80 expects 50.
  // Vertically the ink need not be centred, as a letter does not fill its line from ascent to
  // descent.
  EXPECT_NEAR(box.centreX(), c.x + c.w / 2, 2.5);
}

// Wide, square and tall rectangles, so that the height limits the scale in some cases and the
// width in others.
INSTANTIATE_TEST_SUITE_P(Table, TextPainterFit,
                         ::testing::Values(FitCase{"M", 10, 10, 80, 40}, FitCase{"M", 20, 20, 200, 200},
                                           FitCase{"W", 100, 50, 30, 150}, FitCase{"\u2588", 50, 50, 100, 100}));

TEST(TextPainterPaintTest, FittedGlyphDoublesWithItsRectangle) {
  TextStyle style = styleOfSize(24);
  Canvas a(300, 300);
  TextPainter::paintGlyphFitted(a.cr.get(), "\u2588", style, 0, 0, 50, 50);
  Canvas b(300, 300);
  TextPainter::paintGlyphFitted(b.cr.get(), "\u2588", style, 0, 0, 100, 100);
  // The solid block's ink follows its logical box closely, so doubling the rectangle should double
  // the ink on both axes.
  EXPECT_NEAR(b.inkBox().width(), 2 * a.inkBox().width(), 2);
  EXPECT_NEAR(b.inkBox().height(), 2 * a.inkBox().height(), 2);
}

TEST(TextPainterPaintTest, EmptyRectangleOrGlyphPaintsNothing) {
  Canvas canvas(100, 100);
  TextStyle style = styleOfSize(24);
  // Zero width, negative height and empty text in turn, all on one canvas, so ink from a single
  // one of them would fail the test.
  TextPainter::paintGlyphFitted(canvas.cr.get(), "M", style, 10, 10, 0, 50);
  TextPainter::paintGlyphFitted(canvas.cr.get(), "M", style, 10, 10, 50, -1);
  TextPainter::paintGlyphFitted(canvas.cr.get(), "", style, 10, 10, 50, 50);
  EXPECT_TRUE(canvas.inkBox().empty());
  // A scale of zero would put the context into an error state in which later drawing is ignored.
  // The canvas would then look empty as well, so the status is checked separately.
  EXPECT_EQ(cairo_status(canvas.cr.get()), CAIRO_STATUS_SUCCESS);
}

TEST(TextPainterMeasureTest, MeasureGlyphIsTheOneLineLogicalSize) {
  TextStyle style = styleOfSize(24);
  auto [w, h] = IconSymbol::measureGlyph("AB", style);
  auto layout = TextPainter::createLayout("AB", style);
  auto expected = TextPainter::logicalSize(layout.get());
  EXPECT_DOUBLE_EQ(w, expected.first);
  EXPECT_DOUBLE_EQ(h, expected.second);
  // A line break inside the glyph text does not make a second line.
  auto [w2, h2] = IconSymbol::measureGlyph("A\nB", style);
  // The height must stay that of one line; a second line would roughly double it.
  EXPECT_NEAR(h2, h, 0.01);
  EXPECT_GT(w2, 0);
}

}  // namespace
