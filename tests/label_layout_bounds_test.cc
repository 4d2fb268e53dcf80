// A label is laid out in bounded time whatever its text: only what its box
// can show is laid out, and a label that fits is laid out whole.

#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/cairo_ptr.h"
#include "emulator/scene/element_style.h"
#include "emulator/scene/text_painter.h"

using namespace qen;

namespace {

constexpr size_t kMegabyte = 1 << 20;
constexpr double kBoxWidth = 200, kBoxHeight = 100;

TextStyle styleOfSize(double size) {
  TextStyle style;
  style.size = size;
  return style;
}

// Adds whole units until at least `bytes` are reached, so the result can be up to one unit less a
// byte longer, which the reserve allows for. A 5-byte unit, for example, gives 1048580 bytes for a
// megabyte. The unit must not be empty, or the loop would not end.
std::string repeated(std::string_view unit, size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}

// The layout owns the text that Pango returns; the copy stays valid after the layout is gone.
std::string laidOutText(PangoLayout* layout) { return pango_layout_get_text(layout); }

// The label's box painted as the element painter does: top-left aligned,
// cut at the box. Returns the pixels.
std::string paintLabel(const std::string& text, const TextStyle& style, double width, double height) {
  auto layout = TextPainter::createLayout(text, style, width, TextAlign::left, height);
  CairoSurfacePtr surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  CairoPtr cr(cairo_create(surface.get()));
  cairo_rectangle(cr.get(), 0, 0, width, height);
  cairo_clip(cr.get());
  TextPainter::paint(cr.get(), layout.get(), Colour{0, 0, 0, 1}, 0, 0);
  // Drawing that is still pending must reach the memory before the pixels are read directly.
  cairo_surface_flush(surface.get());
  const auto* data = reinterpret_cast<const char*>(cairo_image_surface_get_data(surface.get()));
  // Takes the rows with their full stride: 800 * 100 bytes for a box of 200 by 100. A new image
  // surface starts zeroed, so places that nothing was painted on compare equal.
  return std::string(data, static_cast<size_t>(cairo_image_surface_get_stride(surface.get())) *
                               cairo_image_surface_get_height(surface.get()));
}

struct HugeTextCase {
  const char* name;
  const char* unit;   // repeated to a megabyte
  size_t shortUnits;  // this many units more than fill the box
  bool oneGrapheme;   // the unit is one grapheme cluster: never cut inside
};

class HugeLabel : public ::testing::TestWithParam<HugeTextCase> {};

TEST_P(HugeLabel, IsCutToWhatItsBoxShows) {
  const auto& c = GetParam();
  const std::string unit = c.unit;
  const std::string text = repeated(unit, kMegabyte);
  const TextStyle style = styleOfSize(20);

  auto layout = TextPainter::createLayout(text, style, kBoxWidth, TextAlign::left, kBoxHeight);
  const std::string shown = laidOutText(layout.get());
  EXPECT_LE(shown.size(), 16384u) << "a megabyte is cut to what a 200 by 100 box can show";
  // Compares only the first shown.size() bytes, so this holds exactly when the laid out text is a
  // prefix of the original.
  EXPECT_EQ(text.compare(0, shown.size(), shown), 0) << "the beginning of the text is kept";
  // A cut in the middle of a multi-byte character would leave invalid UTF-8 at the end.
  EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr));
  // The joined emoji, for example, takes 18 bytes, so the length kept must be a multiple of 18.
  if (c.oneGrapheme) EXPECT_EQ(shown.size() % unit.size(), 0u) << "never cut inside a grapheme";
  // If the cut text ended inside the box, the box would show a gap where the full text goes on.
  EXPECT_GT(TextPainter::logicalSize(layout.get()).second, kBoxHeight) << "still overflows the box";

  // What the box shows is what the same text cut short shows.
  std::string cutShort = repeated(unit, unit.size() * c.shortUnits);
  // Measured without a box height, so that the height does not limit the text. If the short text
  // left room in the box, the comparison of pixels below would have no meaning, so the test stops
  // here.
  ASSERT_GT(TextPainter::logicalSize(TextPainter::createLayout(cutShort, style, kBoxWidth).get()).second, kBoxHeight)
      << "the short text must fill the box";
  EXPECT_EQ(paintLabel(text, style, kBoxWidth, kBoxHeight), paintLabel(cutShort, style, kBoxWidth, kBoxHeight));
}

// shortUnits depends on how much of the box a unit covers: the narrow i needs 400, while "a\n"
// takes a line for each unit and needs only 20. The last argument puts the case's name into the
// test's name.
INSTANTIATE_TEST_SUITE_P(LabelLayoutBounds, HugeLabel,
                         ::testing::Values(HugeTextCase{"OneWord", "x", 200, true},
                                           HugeTextCase{"NarrowWord", "i", 400, true},
                                           HugeTextCase{"Words", "lorem ipsum ", 30, false},
                                           HugeTextCase{"Lines", "a\n", 20, false},
                                           HugeTextCase{"Ideographs", "\u6F22\u5B57", 60, false},
                                           HugeTextCase{"CombiningMarks", "e\u0301\u0323", 200, true},
                                           HugeTextCase{"JoinedEmoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 60,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LabelLayoutBounds, WithoutABoxHeightAWrappedWordIsStillBounded) {
  // There is no space to wrap at, so the lines counted below come from breaks inside the word.
  const std::string word(kMegabyte, 'x');
  auto layout = TextPainter::createLayout(word, styleOfSize(20), 200.0);
  EXPECT_LE(laidOutText(layout.get()).size(), 8192u);
  EXPECT_GT(pango_layout_get_line_count(layout.get()), 100) << "many more lines than any box shows";
}

TEST(LabelLayoutBounds, WithoutAnyBoxTheTextIsStillBounded) {
  const std::string text = repeated("lorem ipsum ", kMegabyte);
  auto layout = TextPainter::createLayout(text, styleOfSize(20));
  // With neither width nor height the bound is much looser than with a box, but still under a
  // third of the megabyte given.
  EXPECT_LE(laidOutText(layout.get()).size(), 300000u);
}

TEST(LabelLayoutBounds, GlyphTextIsBounded) {
  auto layout = TextPainter::createSingleLineLayout(std::string(kMegabyte, 'x'), styleOfSize(20));
  EXPECT_LE(laidOutText(layout.get()).size(), 4096u);
}

// A text that exactly fills its box, in the narrowest letters, is laid out
// whole; so is every short text.
struct FittingCase {
  const char* name;
  const char* unit;
  double size;
  double width, height;
};

class FittingLabel : public ::testing::TestWithParam<FittingCase> {};

// Finds the longest text that still fits the box and requires that nothing of it is cut, which is
// the hardest case for an estimate of what a box can show.
TEST_P(FittingLabel, IsLaidOutWhole) {
  const auto& c = GetParam();
  const TextStyle style = styleOfSize(c.size);
  // The most units that still fit the box.
  size_t low = 1, high = 1;
  // Measures without passing the box height, so the cut by height, which is under test, does not
  // influence the search.
  auto fits = [&](size_t units) {
    auto layout = TextPainter::createLayout(repeated(c.unit, units * std::strlen(c.unit)), style, c.width);
    return TextPainter::logicalSize(layout.get()).second <= c.height;
  };
  while (fits(high)) low = high, high *= 2;
  // low fits and high does not, and halving the gap keeps it so until they are neighbours. If 37
  // units fit, the doubling stops at 32 and 64, and the middles 48, 40, 36, 38 and 37 leave low at
  // 37. This relies on the height never shrinking as units are added.
  while (high - low > 1) {
    size_t middle = (low + high) / 2;
    (fits(middle) ? low : high) = middle;
  }
  const std::string text = repeated(c.unit, low * std::strlen(c.unit));
  // Checks the cut by itself first; the layout below then has to hold the same text.
  EXPECT_EQ(TextPainter::visiblePart(text, style, c.width, c.height), text) << text.size() << " bytes";
  auto layout = TextPainter::createLayout(text, style, c.width, TextAlign::left, c.height);
  EXPECT_EQ(laidOutText(layout.get()), text);
}

// Narrow letters and small sizes put the most bytes into a box, so a limit that is too tight shows
// up here.
INSTANTIATE_TEST_SUITE_P(LabelLayoutBounds, FittingLabel,
                         ::testing::Values(FittingCase{"NarrowLettersSmallBox", "i", 20, 200, 100},
                                           FittingCase{"NarrowLettersLargeBox", "i", 10, 400, 200},
                                           FittingCase{"SpacedDots", ". ", 12, 600, 300},
                                           FittingCase{"ShortLines", "l\n", 8, 100, 400},
                                           FittingCase{"Small", "il ", 3, 300, 60},
                                           FittingCase{"Tiny", "il ", 1, 100, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LabelLayoutBounds, ShortTextIsKeptWhateverTheBox) {
  const std::string text = "Hello\nWorld";
  // A box of 1 by 1 is far smaller than a letter of size 20, yet all 11 bytes are kept.
  EXPECT_EQ(TextPainter::visiblePart(text, styleOfSize(20), 1.0, 1.0), text);
  EXPECT_EQ(TextPainter::visiblePart(text, styleOfSize(20), std::nullopt, std::nullopt), text);
}

}  // namespace
