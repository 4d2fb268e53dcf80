/*
 * Paints EmulatorCustomSlider onto in-memory Cairo surfaces and compares pixels with expected
 * colours; colour parsing, knob geometry and texture loading are tested beside that. sliderElement
 * builds the JSON element, paintSlider draws it into a Picture, and Picture reads single pixels,
 * counts or bounding boxes back in slider coordinates. Painting alone loads no image files, so the
 * texture tests hand images in through setImageForTesting, while the loading tests call update and
 * turn the main loop until the redraw callback has run. Many cases use a 300 x 40 track, where one
 * unit of the value is 3 pixels.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "emulator/input/emulator_custom_slider.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/input/slider_colors.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;

namespace {

// Colours of the regions, far apart so a sample tells them apart.
constexpr const char* kTrackColour = "#0000ff";  // blue
constexpr const char* kFillColour = "#ff0000";   // red
constexpr const char* kKnobColour = "#00ff00";   // green

// Channels run from 0 to 255. Picture::at fills them without premultiplied alpha, so a sample
// compares directly with the constants below.
struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
};

// Lets the failure messages show a sample and its expected colour as numbers.
std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  return out << "rgba(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kMagenta{255, 0, 255, 255};
constexpr Rgba kCyan{0, 255, 255, 255};
// Fully transparent, as a pixel is before anything paints it. It differs from kBlack only in
// alpha, which is why near has to compare alpha too.
constexpr Rgba kNothing{0, 0, 0, 0};

// The tolerance holds for each channel by itself and includes its end: with 8, a red of 247 still
// matches 255, and 246 does not.
bool near(const Rgba& a, const Rgba& b, int tolerance = 8) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

// The slider is painted at an offset inside a larger surface, so that
// whatever sticks out of its box (knob, straddling border) can be seen.
constexpr int kMargin = 20;

// Holds the drawing with kMargin spare pixels on each side, so a 300 x 40 slider gets a 340 x 80
// surface. A new ARGB32 surface is transparent, so untouched spots read as kNothing.
class Picture {
 public:
  Picture(int width, int height)
      : _surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width + 2 * kMargin, height + 2 * kMargin)),
        _cr(cairo_create(_surface.get())) {
    // Slider point 0,0 now lands on pixel 20,20. The reading methods below apply the same shift,
    // so both must change together.
    cairo_translate(_cr.get(), kMargin, kMargin);
  }
  cairo_t* cr() { return _cr.get(); }

  // The colour at slider coordinates (x, y): the pixel whose top-left corner is there.
  Rgba at(double x, double y) {
    // Cairo may hold drawing back, so the surface has to be flushed before its memory is read
    // directly.
    cairo_surface_flush(_surface.get());
    // floor rounds down for negative coordinates too: -0.5 belongs to pixel -1, where a plain cast
    // would give 0. The point must lie on the surface, that is x from -20 to below width + 20, and
    // y likewise with the height.
    int px = static_cast<int>(std::floor(x)) + kMargin;
    int py = static_cast<int>(std::floor(y)) + kMargin;
    const unsigned char* data = cairo_image_surface_get_data(_surface.get());
    // Rows may be padded at their end, so the row offset is counted in strides and not in width
    // times 4.
    int stride = cairo_image_surface_get_stride(_surface.get());
    // An ARGB32 pixel is one 32-bit number in the machine's byte order, with alpha in the top byte
    // and then red, green and blue. Reading it whole keeps the shifts right on either byte order.
    uint32_t p = *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4);
    Rgba c{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff),
           static_cast<int>(p >> 24)};
    // Half-transparent red is stored as alpha 128 and red 128, and 128 * 255 / 128 gives 255
    // again. Alpha 0 is left out because it can't be divided by, and 255 because nothing would
    // change.
    if (c.a > 0 && c.a < 255) {  // undo premultiplication
      c.r = c.r * 255 / c.a;
      c.g = c.g * 255 / c.a;
      c.b = c.b * 255 / c.a;
    }
    return c;
  }

  // Number of pixels (whole surface) close to `colour`.
  int count(const Rgba& colour) {
    // The loops run over surface pixels and subtract kMargin because at expects slider
    // coordinates. The margin counts as well, so paint outside the slider's box is noticed.
    int n = 0;
    int w = cairo_image_surface_get_width(_surface.get()), h = cairo_image_surface_get_height(_surface.get());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (near(at(x - kMargin, y - kMargin), colour)) ++n;
    return n;
  }

  // Bounding box, in slider coordinates, of pixels close to `colour`: (left, top, right, bottom), exclusive.
  std::optional<RectLTRB> boxOf(const Rgba& colour, int tolerance = 8) {
    int w = cairo_image_surface_get_width(_surface.get()), h = cairo_image_surface_get_height(_surface.get());
    // Stays empty when no pixel matches, so callers check it before they use the edges.
    std::optional<RectLTRB> box;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double sx = x - kMargin, sy = y - kMargin;
        if (!near(at(sx, sy), colour, tolerance)) continue;
        // The first hit makes a box of one pixel: 65,0 gives 65,0,66,1. Later hits can only widen
        // it, and a single stray pixel far away widens it too.
        if (!box) box = RectLTRB{sx, sy, sx + 1, sy + 1};
        box->left = std::min(box->left, sx);
        box->top = std::min(box->top, sy);
        box->right = std::max(box->right, sx + 1);
        box->bottom = std::max(box->bottom, sy + 1);
      }
    return box;
  }

 private:
  // Must stay ahead of _cr: members are initialised in the order of their declaration, and the
  // context is created from this surface.
  CairoSurfacePtr _surface;
  CairoPtr _cr;
};

// A slider with track state "0" and fill state "1".
Json sliderElement(Json track, Json fill, Json value) {
  // The tests put the settings of the whole slider, such as its direction, limits and knob, into
  // the track state. The fill state describes only the look of the filled part.
  Json element = Json::object();
  element["type"] = "slider";
  element["states"] = Json::object();
  element["states"]["0"] = std::move(track);
  element["states"]["1"] = std::move(fill);
  element["attributes"] = Json::object();
  // A JSON null means that the slider has no value: the key is then left out altogether instead of
  // being stored as null.
  if (!value.is_null()) element["attributes"]["Value"] = std::move(value);
  return element;
}

// The background is set after parsing and so replaces one given in extra, while a knob colour in
// extra is kept and the default fills in only when it is absent.
Json colouredTrack(const char* extra = "{}") {
  Json track = Json::parse(extra);
  track["background-color"] = kTrackColour;
  if (!track.contains("slider-touch-color")) track["slider-touch-color"] = kKnobColour;
  return track;
}

Json colouredFill() { return Json{{"background-color", kFillColour}}; }

// Uses a new slider that has had no update, so textures from files are left out of what it paints.
// The redraw callback can be empty because the picture is painted just once.
void paintSlider(Picture& picture, const Json& element, double width, double height,
                 const std::string& projectPath = "") {
  EmulatorCustomSlider slider(projectPath, [] {});
  slider.paint(picture.cr(), width, height, element);
}

// ---- regions ----

struct Sample {
  // Slider coordinates of the pixel to read. Values below 0, or at the width or height and beyond,
  // reach into the margin and show what sticks out.
  double x, y;
  Rgba expected;
};

// One row of the region table. Several rows sample just before and just after an expected edge, as
// at 64 and 66 around a knob that starts at 65, so that a small shift fails.
struct RegionCase {
  const char* name;
  const char* trackExtra;  // keys added to the track state
  const char* value;       // JSON of the attribute "Value"; "null" for none
  double width, height;
  std::vector<Sample> samples;
};

class SliderRegions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(SliderRegions, ShowsEachStateInItsPart) {
  const auto& c = GetParam();
  Json element = sliderElement(colouredTrack(c.trackExtra), colouredFill(), Json::parse(c.value));
  // A surface has whole pixels, so the sizes in the table must be whole numbers for the cast to
  // lose nothing.
  Picture picture(static_cast<int>(c.width), static_cast<int>(c.height));
  paintSlider(picture, element, c.width, c.height);
  for (const Sample& s : c.samples)
    EXPECT_TRUE(near(picture.at(s.x, s.y), s.expected))
        << c.name << " at " << s.x << "," << s.y << ": " << picture.at(s.x, s.y) << " expected " << s.expected;
}

// The boundary lies at (value - down) / (up - down) of the length, and the knob is centred on it.
// In the reversed row this is (25 - 100) / (0 - 100) = 0.75, so red ends at 225. A value below the
// range is held at its start: with limits 20..100 a value of 0 puts the knob at -10..10 instead of
// further left. The 60-unit knob at value 50 covers 120..180 and reaches 10 units above and below
// the track. Vertical sliders measure from the bottom, so value 0 shows fill all the way down.
INSTANTIATE_TEST_SUITE_P(
    Table, SliderRegions,
    ::testing::Values(
        // Fill on the left 75 units, track on the right 225; knob 65..85, full height.
        RegionCase{"horizontal 25",
                   "{}",
                   R"("25")",
                   300,
                   40,
                   {{10, 20, kRed},
                    {60, 20, kRed},
                    {64, 20, kRed},
                    {66, 20, kGreen},
                    {75, 20, kGreen},
                    {84, 20, kGreen},
                    {75, 2, kGreen},
                    {75, 37, kGreen},
                    {86, 20, kBlue},
                    {150, 20, kBlue},
                    {299, 20, kBlue},
                    {75, -2, kNothing},
                    {-1, 20, kNothing},
                    {300, 20, kNothing}}},
        // Fill on the top 225 units; knob centred 75 above the bottom edge.
        RegionCase{"vertical 25",
                   R"({"slider-type": "Vertical"})",
                   R"("25")",
                   40,
                   300,
                   {{20, 10, kRed},
                    {20, 200, kRed},
                    {20, 214, kRed},
                    {20, 216, kGreen},
                    {20, 225, kGreen},
                    {2, 225, kGreen},
                    {37, 225, kGreen},
                    {20, 234, kGreen},
                    {20, 236, kBlue},
                    {20, 290, kBlue}}},
        // Square corners show that the knob spans the whole height.
        RegionCase{"horizontal 25 square knob",
                   R"({"slider-touch-style": "Square"})",
                   R"("25")",
                   300,
                   40,
                   {{64, 0, kRed}, {65, 0, kGreen}, {84, 0, kGreen}, {65, 39, kGreen}, {84, 39, kGreen}, {85, 39, kBlue}}},
        RegionCase{"vertical 25 square knob",
                   R"({"slider-type": "Vertical", "slider-touch-style": "Square"})",
                   R"("25")",
                   40,
                   300,
                   {{0, 214, kRed}, {0, 215, kGreen}, {39, 215, kGreen}, {0, 234, kGreen}, {39, 234, kGreen}, {0, 235, kBlue}}},
        RegionCase{"value 0",
                   R"({"slider-touch-size": 0})",
                   R"("0")",
                   300,
                   40,
                   {{1, 20, kBlue}, {150, 20, kBlue}, {299, 20, kBlue}}},
        RegionCase{"value 100",
                   R"({"slider-touch-size": 0})",
                   "100",
                   300,
                   40,
                   {{1, 20, kRed}, {150, 20, kRed}, {299, 20, kRed}}},
        // Not a number: drawn as 0, which lies below the range 20..100.
        RegionCase{"not a number",
                   R"({"slider-down-limit": "20"})",
                   R"("abc")",
                   300,
                   40,
                   {{-9, 20, kGreen}, {5, 20, kGreen}, {11, 20, kBlue}, {150, 20, kBlue}}},
        RegionCase{"no value", R"({"slider-down-limit": "20"})", "null", 300, 40, {{5, 20, kGreen}, {150, 20, kBlue}}},
        // The up limit below the down limit runs the slider backwards.
        RegionCase{"reversed",
                   R"({"slider-up-limit": 0, "slider-down-limit": 100, "slider-touch-size": 0})",
                   R"("25")",
                   300,
                   40,
                   {{200, 20, kRed}, {230, 20, kBlue}}},
        RegionCase{"vertical 0",
                   R"({"slider-type": "Vertical", "slider-touch-size": 0})",
                   R"("0")",
                   40,
                   300,
                   {{20, 1, kRed}, {20, 150, kRed}, {20, 299, kRed}}},
        RegionCase{"vertical 100",
                   R"({"slider-type": "Vertical", "slider-touch-size": 0})",
                   R"("100")",
                   40,
                   300,
                   {{20, 1, kBlue}, {20, 150, kBlue}, {20, 299, kBlue}}},
        // A knob thicker than the track sticks out of it.
        RegionCase{"thick knob",
                   R"({"slider-touch-size": "60px"})",
                   R"("50")",
                   300,
                   40,
                   {{150, -9, kGreen}, {150, 48, kGreen}, {150, 20, kGreen}, {100, 20, kRed}, {200, 20, kBlue}}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the spaces are replaced. The
      // names in a table must also differ from each other, because gtest refuses duplicates.
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// ---- knob ----

struct KnobCase {
  const char* name;
  const char* trackExtra;
  // False for a size of zero or less, where not one pixel may be painted. The colour and the
  // corners are then not looked at.
  bool drawn;
  Rgba colour;
  bool squareCorners;
};

class SliderKnob : public ::testing::TestWithParam<KnobCase> {};

TEST_P(SliderKnob, ColourAndShape) {
  const auto& c = GetParam();
  Json track = Json::parse(c.trackExtra);  // no background: only the knob paints
  // Json("25") is a JSON string and not a parsed number. It puts the knob's centre at 75 on the
  // 300-unit track, and the default size of 20 makes it span 65..85.
  Json element = sliderElement(track, Json::object(), Json("25"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  if (!c.drawn) {
    // The surface measures 340 x 80, so all 27200 pixels have to be empty, those of the margin
    // included.
    EXPECT_EQ(picture.count(kNothing), (300 + 2 * kMargin) * (40 + 2 * kMargin)) << c.name;
    return;
  }
  EXPECT_TRUE(near(picture.at(75, 20), c.colour)) << c.name << ": " << picture.at(75, 20);
  // The corner pixel of the knob (65..85 by 0..40): filled only with square corners.
  Rgba corner = picture.at(65, 0);
  // A round corner can still touch this pixel with a soft edge, so the test asks for less than
  // half alpha and not for complete emptiness.
  if (c.squareCorners)
    EXPECT_TRUE(near(corner, c.colour)) << c.name << ": " << corner;
  else
    EXPECT_LT(corner.a, 128) << c.name;
}

// The word transparent, an unknown name and a number all fall back to white instead of hiding the
// knob; only its size can do that. The style is compared with regard to case: circle in lower case
// gives square corners.
INSTANTIATE_TEST_SUITE_P(
    Table, SliderKnob,
    ::testing::Values(KnobCase{"default", "{}", true, kWhite, false},
                      KnobCase{"coloured", R"({"slider-touch-color": "#00ff00"})", true, kGreen, false},
                      KnobCase{"transparent", R"({"slider-touch-color": "transparent"})", true, kWhite, false},
                      KnobCase{"bad", R"({"slider-touch-color": "banana"})", true, kWhite, false},
                      KnobCase{"number", R"({"slider-touch-color": 12})", true, kWhite, false},
                      KnobCase{"square", R"({"slider-touch-style": "Square"})", true, kWhite, true},
                      KnobCase{"lower case circle", R"({"slider-touch-style": "circle"})", true, kWhite, true},
                      KnobCase{"size 0", R"({"slider-touch-size": 0})", false, kWhite, false},
                      KnobCase{"negative size", R"({"slider-touch-size": "-5px"})", false, kWhite, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(SliderKnobTest, CircleKnobWithEqualSidesIsADisc) {
  // A 40-unit knob on a 40-unit track: a disc of radius 20 around (150, 20).
  Json element = sliderElement(Json{{"slider-touch-size", 40}}, Json::object(), Json("50"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  EXPECT_TRUE(near(picture.at(150, 20), kWhite));
  EXPECT_TRUE(near(picture.at(131, 20), kWhite));
  // The centres of this pixel and the next one tested are 18.5 units from the middle on both axes,
  // about 26 in a straight line, against a radius of 20.
  EXPECT_LT(picture.at(131, 1).a, 20);  // outside the disc, inside the square
  EXPECT_LT(picture.at(168, 38).a, 20);
}

TEST(SliderKnobTest, KnobRectFollowsTheValue) {
  Json element = sliderElement(Json::object(), Json::object(), Json("25"));
  // knobRect is static, so the geometry can be checked without a slider or a surface. The centre
  // is 25 percent of 300 = 75, and half of the default size 20 on either side gives 65..85; across
  // the track the knob takes the full 40.
  EXPECT_EQ(EmulatorCustomSlider::knobRect(element, 300, 40), (RectLTRB{65, 0, 85, 40}));
  element["states"]["0"]["slider-type"] = "Vertical";
  // Counted from the bottom, the centre is at 300 - 75 = 225, which gives 215..235 from the top.
  EXPECT_EQ(EmulatorCustomSlider::knobRect(element, 40, 300), (RectLTRB{0, 215, 40, 235}));
}

// ---- borders ----

struct BorderCase {
  const char* name;
  // The track state as JSON text. A knob size given here would be overwritten, since the test sets
  // its own.
  const char* track;
  std::vector<Sample> samples;
};

class SliderBorder : public ::testing::TestWithParam<BorderCase> {};

TEST_P(SliderBorder, InsideOrStraddling) {
  const auto& c = GetParam();
  Json track = Json::parse(c.track);
  // With no knob and the value at 0 the track part takes all 300 units, so the samples at both
  // ends and along the edges see nothing but the track's own look.
  track["slider-touch-size"] = 0;
  Json element = sliderElement(track, Json::object(), Json("0"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  for (const Sample& s : c.samples)
    EXPECT_TRUE(near(picture.at(s.x, s.y), s.expected, 12))
        << c.name << " at " << s.x << "," << s.y << ": " << picture.at(s.x, s.y) << " expected " << s.expected;
}

// A 2-unit line with square corners covers 0..2 at the left edge, so pixels 0 and 1 are black.
// With a radius it is centred on the outline and covers -1..1, so pixels -1 and 0 are black, and
// at the right edge 299 and 300. The line is painted over the background, and it needs both a
// colour and a width to appear. Widths and radii are accepted as plain numbers and with px.
INSTANTIATE_TEST_SUITE_P(
    Table, SliderBorder,
    ::testing::Values(
        // Square corners: the whole 2-unit line lies inside the area.
        BorderCase{"square",
                   R"({"border-width": "2px", "border-radius": 0, "border-color": "#000000"})",
                   {{-1, 20, kNothing},
                    {0, 20, kBlack},
                    {1, 20, kBlack},
                    {2, 20, kNothing},
                    {150, 0, kBlack},
                    {150, 1, kBlack},
                    {150, -1, kNothing},
                    {299, 20, kBlack},
                    {300, 20, kNothing},
                    {150, 39, kBlack},
                    {150, 40, kNothing}}},
        // Rounded: the line follows the outline and straddles it.
        BorderCase{"rounded",
                   R"({"border-width": "2px", "border-radius": "8px", "border-color": "#000000"})",
                   {{-2, 20, kNothing},
                    {-1, 20, kBlack},
                    {0, 20, kBlack},
                    {1, 20, kNothing},
                    {150, -1, kBlack},
                    {150, 0, kBlack},
                    {150, 1, kNothing},
                    {300, 20, kBlack},
                    {301, 20, kNothing}}},
        BorderCase{"filled square",
                   R"({"border-width": 2, "border-color": "#000000", "background-color": "#0000ff"})",
                   {{1, 20, kBlack}, {2, 20, kBlue}, {150, 20, kBlue}}},
        BorderCase{"no colour", R"({"border-width": 2, "background-color": "#0000ff"})", {{0, 20, kBlue}}},
        BorderCase{"no width", R"({"border-color": "#000000"})", {{0, 20, kNothing}, {150, 0, kNothing}}},
        // The fill with rounded corners leaves the track's corners empty.
        BorderCase{"rounded fill", R"({"border-radius": 12, "background-color": "#0000ff"})",
                   {{0, 0, kNothing}, {0, 20, kBlue}, {150, 0, kBlue}, {299, 39, kNothing}}}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(SliderBorderTest, FillStateBorderShowsOnlyInTheFillPart) {
  Json track = Json{{"slider-touch-size", 0}};
  Json fill = Json::parse(R"({"border-width": 2, "border-color": "#ff0000"})");
  // Value 50 splits the track at 150, and only the fill state has a border. The samples keep well
  // away from the split, so this test doesn't settle what the border looks like right there.
  Json element = sliderElement(track, fill, Json("50"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  EXPECT_TRUE(near(picture.at(50, 0), kRed));
  EXPECT_TRUE(near(picture.at(0, 20), kRed));
  EXPECT_TRUE(near(picture.at(250, 0), kNothing));
  EXPECT_TRUE(near(picture.at(299, 20), kNothing));
}

// ---- colours ----

struct ColourCase {
  const char* text;
  // Empty when parse has to refuse the text.
  std::optional<Colour> expected;
};

class SliderColourParse : public ::testing::TestWithParam<ColourCase> {};

TEST_P(SliderColourParse, Reads) {
  const auto& c = GetParam();
  auto colour = SliderColors::parse(c.text);
  // Stops the test when only one of the two has a value. Past the next check both are therefore
  // set and can be dereferenced.
  ASSERT_EQ(colour.has_value(), c.expected.has_value()) << c.text;
  if (!colour) return;
  EXPECT_EQ(colour->red, c.expected->red) << c.text;
  EXPECT_EQ(colour->green, c.expected->green) << c.text;
  EXPECT_EQ(colour->blue, c.expected->blue) << c.text;
  // Alpha is a fraction from 0 to 1 while the colours are whole bytes, so it is compared with a
  // tiny margin.
  EXPECT_NEAR(colour->alpha, c.expected->alpha, 1e-9) << c.text;
}

// Eight hex digits start with alpha, so #80aabbcc has an alpha of 128 / 255, and three digits are
// doubled one by one. In rgb() a channel outside 0..255 wraps around like a byte, 300 becoming 44
// and -1 becoming 255, whereas alpha is limited to 0..1. A channel that is not a whole number
// reads as 0, an unreadable alpha as 1. Fewer than three channels, colour names, and RGB in
// capitals are refused.
INSTANTIATE_TEST_SUITE_P(Table, SliderColourParse,
                         ::testing::Values(ColourCase{"#abc", Colour{0xaa, 0xbb, 0xcc, 1}},
                                           ColourCase{"#aabbcc", Colour{0xaa, 0xbb, 0xcc, 1}},
                                           ColourCase{"#ffaabbcc", Colour{0xaa, 0xbb, 0xcc, 1}},
                                           ColourCase{"#FFAABBCC", Colour{0xaa, 0xbb, 0xcc, 1}},
                                           ColourCase{"  #AbC  ", Colour{0xaa, 0xbb, 0xcc, 1}},
                                           ColourCase{"#a1f", Colour{0xaa, 0x11, 0xff, 1}},
                                           ColourCase{"#80aabbcc", Colour{0xaa, 0xbb, 0xcc, 128 / 255.0}},
                                           ColourCase{"#00aabbcc", Colour{0xaa, 0xbb, 0xcc, 0}},
                                           ColourCase{"rgb(255, 0, 0)", Colour{255, 0, 0, 1}},
                                           ColourCase{"rgba(0, 0, 255, 2)", Colour{0, 0, 255, 1}},
                                           ColourCase{"rgba(0, 0, 255, -1)", Colour{0, 0, 255, 0}},
                                           ColourCase{"rgba(51, 102, 153, 0.5)", Colour{51, 102, 153, 0.5}},
                                           ColourCase{"rgba(51, 102, 153, x)", Colour{51, 102, 153, 1}},
                                           ColourCase{"rgba(51,102,153)", Colour{51, 102, 153, 1}},
                                           ColourCase{"rgb(300, 0, 0)", Colour{44, 0, 0, 1}},
                                           ColourCase{"rgb(-1, 0, 0)", Colour{255, 0, 0, 1}},
                                           ColourCase{"rgb(1.5, red, 7)", Colour{0, 0, 7, 1}},
                                           ColourCase{"rgb(1, 2)", std::nullopt},
                                           ColourCase{"#abcd", std::nullopt},
                                           ColourCase{"#zzzzzz", std::nullopt},
                                           ColourCase{"#", std::nullopt},
                                           ColourCase{"#aabbc", std::nullopt},
                                           ColourCase{"", std::nullopt},
                                           ColourCase{"   ", std::nullopt},
                                           ColourCase{"transparent", std::nullopt},
                                           ColourCase{"red", std::nullopt},
                                           ColourCase{"RGB(1,2,3)", std::nullopt}));

TEST(SliderColourTest, HalfTransparentFillBlendsOverTheTrack) {
  Json track = Json{{"background-color", "#0000ff"}, {"slider-touch-size", 0}};
  Json fill = Json{{"background-color", "#80ff0000"}};
  Json element = sliderElement(track, fill, Json("50"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  // This point is in the fill part, yet blue shows through, so the track's background is painted
  // beneath the fill as well. Alpha 128 gives red 255 * 128 / 255 = 128 and leaves blue 255 - 128
  // = 127; over an opaque track the result is opaque.
  Rgba mixed = picture.at(50, 20);
  EXPECT_NEAR(mixed.r, 128, 3);
  EXPECT_NEAR(mixed.b, 127, 3);
  EXPECT_EQ(mixed.a, 255);
}

// ---- textures ----

// Writes a solid-colour PNG and returns its path.
std::string writePng(const qen::testing::TempDir& dir, const std::string& name, const Rgba& colour, int width = 10,
                     int height = 10) {
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  CairoPtr cr(cairo_create(surface.get()));
  // Cairo takes each channel as a fraction, so 255 becomes 1.0.
  cairo_set_source_rgba(cr.get(), colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0);
  cairo_paint(cr.get());
  std::string path = dir / name;
  cairo_surface_write_to_png(surface.get(), path.c_str());
  return path;
}

// Decodes the file on the spot, without the image cache or the main loop, so that a test can hand
// the slider a finished image.
CairoImage readPng(const std::string& path) { return adoptCairoImage(cairo_image_surface_create_from_png(path.c_str())); }

struct TextureCase {
  const char* name;
  const char* track;  // image and icon keys refer to "magenta.png" and "cyan.png" in the project folder
  const char* fill;
  // JSON text, parsed by the test, so a string value needs its own quotes inside.
  const char* value;
  std::vector<Sample> samples;
};

class SliderTextures : public ::testing::TestWithParam<TextureCase> {};

TEST_P(SliderTextures, EachStateShowsItsTexturesInItsPart) {
  const auto& c = GetParam();
  qen::testing::TempDir project;
  // The slider files its images under the full path, while the JSON holds only the file name. The
  // path returned here must therefore equal the one the slider forms from the project folder and
  // that name.
  std::string magenta = writePng(project, "magenta.png", kMagenta);
  std::string cyan = writePng(project, "cyan.png", kCyan);
  Json track = Json::parse(c.track);
  track["slider-touch-size"] = 0;
  Json element = sliderElement(track, Json::parse(c.fill), Json::parse(c.value));

  EmulatorCustomSlider slider(project.path(), [] {});
  // Puts both images in place before painting, which stands in for update and a turn of the main
  // loop. Cases that name just one of them are not disturbed by the other.
  slider.setImageForTesting(magenta, readPng(magenta));
  slider.setImageForTesting(cyan, readPng(cyan));
  Picture picture(300, 40);
  slider.paint(picture.cr(), 300, 40, element);
  for (const Sample& s : c.samples)
    EXPECT_TRUE(near(picture.at(s.x, s.y), s.expected))
        << c.name << " at " << s.x << "," << s.y << ": " << picture.at(s.x, s.y) << " expected " << s.expected;
}

// Unlike the background, a track image is not painted beneath the fill: at value 25 it starts at
// 75. In the placement row a 100 x 20 image centred on the track covers 100..200 x 10..30, and the
// split at 150 leaves cyan on its left half and magenta on its right. The 20-unit icon covers
// 140..160, so 139 still shows the image below it. In the vertical row the fill takes the top 40 -
// 10 = 30 units, and the direction is read from the track state alone.
INSTANTIATE_TEST_SUITE_P(
    Table, SliderTextures,
    ::testing::Values(
        TextureCase{"track image over the rest part",
                    R"({"image": "magenta.png"})",
                    R"({})",
                    R"("25")",
                    {{10, 20, kNothing}, {100, 20, kMagenta}, {299, 20, kMagenta}, {150, 0, kMagenta}}},
        TextureCase{"both images",
                    R"({"image": "magenta.png"})",
                    R"({"image": "cyan.png"})",
                    R"("25")",
                    {{10, 20, kCyan}, {70, 20, kCyan}, {80, 20, kMagenta}, {290, 20, kMagenta}}},
        TextureCase{"value 100 hides the track's texture",
                    R"({"image": "magenta.png"})",
                    R"({})",
                    R"("100")",
                    {{10, 20, kNothing}, {150, 20, kNothing}, {299, 20, kNothing}}},
        TextureCase{"value 0 hides the fill's texture",
                    R"({})",
                    R"({"image": "cyan.png"})",
                    R"("0")",
                    {{0, 20, kNothing}, {150, 20, kNothing}}},
        // The placement covers the whole track, the clip shows one part of it.
        TextureCase{"placed over the whole track",
                    R"({"image": "magenta.png", "image-size": "100px 20px", "image-position": "center center"})",
                    R"({"image": "cyan.png", "image-size": "100px 20px", "image-position": "center center"})",
                    R"("50")",
                    {{99, 20, kNothing},
                     {101, 20, kCyan},
                     {149, 20, kCyan},
                     {151, 20, kMagenta},
                     {199, 20, kMagenta},
                     {201, 20, kNothing},
                     {150, 8, kNothing}}},
        TextureCase{"icon naming an image",
                    R"({"icon": "magenta.png", "icon-size": "stretch"})",
                    R"({})",
                    R"("0")",
                    {{1, 1, kMagenta}, {150, 20, kMagenta}, {298, 38, kMagenta}}},
        TextureCase{"image under the icon",
                    R"({"image": "cyan.png", "icon": "magenta.png", "icon-size": "20px"})",
                    R"({})",
                    R"("0")",
                    {{10, 20, kCyan}, {150, 20, kMagenta}, {139, 20, kCyan}}},
        TextureCase{"vertical fill above",
                    R"({"image": "magenta.png", "slider-type": "Vertical"})",
                    R"({"image": "cyan.png"})",
                    R"("25")",
                    {{150, 5, kCyan}, {150, 29, kCyan}, {150, 31, kMagenta}, {150, 38, kMagenta}}}),
    [](const auto& info) {
      // These names hold an apostrophe as well as spaces, so every character that isn't a letter
      // or digit is replaced, not just the spaces.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(SliderTextureTest, ImageNotLoadedYetIsLeftOut) {
  qen::testing::TempDir project;
  writePng(project, "magenta.png", kMagenta);
  Json element = sliderElement(Json::parse(R"({"image": "magenta.png", "slider-touch-size": 0})"), Json::object(),
                               Json("0"));
  Picture picture(300, 40);
  // The file exists, but nothing has asked for it to be loaded. Painting must then go on without
  // the image instead of waiting for it or failing.
  paintSlider(picture, element, 300, 40, project.path());
  EXPECT_TRUE(near(picture.at(150, 20), kNothing));
}

TEST(SliderTextureTest, GlyphIconIsScaledToFitItsPlacement) {
  // U+2588 FULL BLOCK, scaled to the 300 x 40 track (icon-size stretch):
  // limited by the height, centred across.
  Json track = Json::parse(R"({"icon": "2588", "icon-color": "#00ff00", "slider-touch-size": 0})");
  Json element = sliderElement(track, Json::object(), Json("0"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  // The wide tolerance of 60 lets in pixels at the glyph's soft edges, down to an alpha of 195, so
  // the box comes close to the real outline.
  auto box = picture.boxOf(kGreen, 60);
  ASSERT_TRUE(box.has_value());
  EXPECT_NEAR((box->left + box->right) / 2, 150, 2);
  EXPECT_GE(box->top, -1);
  EXPECT_LE(box->bottom, 41);
  // The icon may use up to 40 units of height, and a block glyph fitted to that must fill well
  // over half of it.
  EXPECT_GT(box->height(), 25);  // far larger than at the glyph's own 24 units with its line gap
  EXPECT_LT(box->width(), 300);

  // In a 40 x 20 box at the centre the glyph shrinks to fit it.
  track["icon-size"] = "40px 20px";
  // sliderElement received a copy of track, so the new icon-size takes effect only in a newly
  // built element.
  element = sliderElement(track, Json::object(), Json("0"));
  Picture small(300, 40);
  paintSlider(small, element, 300, 40);
  auto smallBox = small.boxOf(kGreen, 60);
  ASSERT_TRUE(smallBox.has_value());
  // The 40 x 20 placement is centred on 150,20 and so spans 130..170 x 10..30. The four limits
  // allow one unit more on each side for soft edges.
  EXPECT_GE(smallBox->left, 129);
  EXPECT_LE(smallBox->right, 171);
  EXPECT_GE(smallBox->top, 9);
  EXPECT_LE(smallBox->bottom, 31);
  EXPECT_NEAR((smallBox->left + smallBox->right) / 2, 150, 2);
  // The height limits the glyph in both pictures, so its size follows the placement: 20 against 40
  // units is a ratio of 0.5.
  EXPECT_NEAR(smallBox->height() / box->height(), 0.5, 0.1);
}

TEST(SliderTextureTest, GlyphIconIsClippedToItsPart) {
  Json track = Json::parse(R"({"icon": "2588", "icon-color": "#00ff00", "slider-touch-size": 0})");
  // Value 50 puts the split at 150, which is also the centre of the glyph's placement. The glyph
  // keeps its place and loses its left half, instead of moving into the remaining part.
  Json element = sliderElement(track, Json::object(), Json("50"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40);
  auto box = picture.boxOf(kGreen, 60);
  ASSERT_TRUE(box.has_value());
  EXPECT_GE(box->left, 150);  // the left half is the fill part, which has no icon
}

TEST(SliderTextureTest, IconNamingAMissingFileIsDrawnAsText) {
  Json track = Json::parse(R"({"icon": "missing.png", "icon-color": "#00ff00", "slider-touch-size": 0})");
  Json element = sliderElement(track, Json::object(), Json("0"));
  Picture picture(300, 40);
  paintSlider(picture, element, 300, 40, "/nonexistent-project");
  // An icon that is neither an existing file nor a glyph code is written out as text. The test
  // asks only that something appears in the icon colour, not which letters.
  EXPECT_TRUE(picture.boxOf(kGreen, 60).has_value());
}

TEST(SliderTextureTest, TexturePathsOfBothStatesOnce) {
  qen::testing::TempDir project;
  std::string a = writePng(project, "a.png", kMagenta);
  std::string b = writePng(project, "b.png", kCyan);
  Json element = sliderElement(Json::parse(R"({"image": "a.png", "icon": "b.png"})"),
                               Json::parse(R"({"image": "b.png", "icon": "E88A"})"), Json("0"));
  // The paths come in the order of first use, track before fill. b.png is named by two states but
  // listed once, and E88A is left out because it stands for a glyph and not for a file.
  EXPECT_EQ(EmulatorCustomSlider::texturePaths(element, project.path()), (std::vector<std::string>{a, b}));
  // A name without a file behind it yields no path, so nothing is asked to load it.
  Json none = sliderElement(Json::parse(R"({"image": "gone.png"})"), Json::object(), Json("0"));
  EXPECT_TRUE(EmulatorCustomSlider::texturePaths(none, project.path()).empty());
}

// ---- loading ----

TEST(SliderLoadingTest, LoadsTexturesOnceAndRedraws) {
  qen::testing::TempDir project;
  std::string magenta = writePng(project, "magenta.png", kMagenta);
  std::string cyan = writePng(project, "cyan.png", kCyan);
  Json element = sliderElement(Json::parse(R"({"image": "magenta.png", "slider-touch-size": 0})"),
                               Json::parse(R"({"image": "cyan.png"})"), Json("25"));
  // Declared before the slider because the callback refers to it and the slider is destroyed
  // first.
  int redraws = 0;
  EmulatorCustomSlider slider(project.path(), [&] { ++redraws; });
  slider.update(element);
  // update only starts the loads. They finish while runUntil turns the main loop, and the redraw
  // callback reports it.
  ASSERT_TRUE(qen::testing::runUntil([&] { return redraws > 0; }));
  // Two textures were loaded but only one redraw is asked for: the slider reports once for the
  // whole batch, not once per image.
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(slider.loadedTextureCount(), 2u);
  EXPECT_TRUE(slider.images().count(magenta));
  EXPECT_TRUE(slider.images().count(cyan));

  // Drawn again: nothing new to load, no further redraw.
  slider.update(element);
  // The condition is never met, so the loop keeps turning for the full 100 milliseconds. That
  // gives an unwanted second redraw the time to show up.
  qen::testing::runUntil([] { return false; }, 100);
  EXPECT_EQ(redraws, 1);

  Picture picture(300, 40);
  slider.paint(picture.cr(), 300, 40, element);
  // Value 25 splits the track at 75, so 10 lies in the fill part and 200 in the rest. The images
  // that update loaded are thus used by paint without further steps.
  EXPECT_TRUE(near(picture.at(10, 20), kCyan));
  EXPECT_TRUE(near(picture.at(200, 20), kMagenta));
}

TEST(SliderLoadingTest, CachedImagesNeedNoWait) {
  qen::testing::TempDir project;
  std::string magenta = writePng(project, "magenta.png", kMagenta);
  // Waits until the image is in the cache shared by the whole program, so that the slider finds it
  // there.
  qen::testing::runTask(EmulatorImageCache::instance().imageForPath(magenta));
  Json element = sliderElement(Json::parse(R"({"image": "magenta.png"})"), Json::object(), Json("0"));
  int redraws = 0;
  EmulatorCustomSlider slider(project.path(), [&] { ++redraws; });
  slider.update(element);
  // The main loop hasn't turned since update, so the image must have been taken from the cache
  // within that call.
  EXPECT_EQ(slider.loadedTextureCount(), 1u);
  qen::testing::runUntil([] { return false; }, 100);
  // A redraw exists to show images that arrive after painting. Here the image was ready at once,
  // so none may follow.
  EXPECT_EQ(redraws, 0);
}

TEST(SliderLoadingTest, TexturesAddedLaterAreLoadedToo) {
  qen::testing::TempDir project;
  writePng(project, "magenta.png", kMagenta);
  std::string cyan = writePng(project, "cyan.png", kCyan);
  Json element = sliderElement(Json::parse(R"({"image": "magenta.png"})"), Json::object(), Json("0"));
  int redraws = 0;
  EmulatorCustomSlider slider(project.path(), [&] { ++redraws; });
  slider.update(element);
  // The first load must be finished before the element changes; otherwise both images could arrive
  // in one batch and the count of 2 below would not be reached.
  ASSERT_TRUE(qen::testing::runUntil([&] { return redraws == 1; }));
  element["states"]["1"]["image"] = "cyan.png";
  slider.update(element);
  // update looks at the element afresh on each call. Only cyan.png is new, and its arrival brings
  // one more redraw.
  ASSERT_TRUE(qen::testing::runUntil([&] { return redraws == 2; }));
  EXPECT_TRUE(slider.images().count(cyan));
}

TEST(SliderLoadingTest, UnreadableFileIsLeftOutQuietly) {
  qen::testing::TempDir project;
  // The file exists and its name looks like an image, so it is picked up for loading and fails
  // only when it is decoded.
  project.write("broken.png", "not a picture");
  std::string good = writePng(project, "good.png", kMagenta);
  Json element = sliderElement(Json::parse(R"({"image": "broken.png"})"), Json::parse(R"({"image": "good.png"})"),
                               Json("0"));
  int redraws = 0;
  EmulatorCustomSlider slider(project.path(), [&] { ++redraws; });
  slider.update(element);
  // The failed image must not hold back the good one: the batch still ends with its single redraw.
  ASSERT_TRUE(qen::testing::runUntil([&] { return redraws == 1; }));
  // A failed load leaves no entry, so the count covers only images that can be drawn.
  EXPECT_EQ(slider.loadedTextureCount(), 1u);
  EXPECT_TRUE(slider.images().count(good));
}

TEST(SliderLoadingTest, DestroyingTheSliderCancelsItsLoads) {
  qen::testing::TempDir project;
  // At 400 x 400 this picture takes more work to decode than the 10 x 10 ones of the other tests.
  writePng(project, "magenta.png", kMagenta, 400, 400);
  Json element = sliderElement(Json::parse(R"({"image": "magenta.png"})"), Json::object(), Json("0"));
  int redraws = 0;
  auto slider = std::make_unique<EmulatorCustomSlider>(project.path(), [&] { ++redraws; });
  slider->update(element);
  // The slider goes away right after update, before the main loop has turned, so its load is still
  // open. Whatever finishes later must neither touch the destroyed slider nor call its callback.
  slider.reset();
  qen::testing::runUntil([] { return false; }, 300);
  EXPECT_EQ(redraws, 0);
}

TEST(SliderLoadingTest, RedrawMayDestroyTheSlider) {
  qen::testing::TempDir project;
  writePng(project, "magenta.png", kMagenta);
  writePng(project, "cyan.png", kCyan);
  Json element = sliderElement(Json::parse(R"({"image": "magenta.png"})"), Json::parse(R"({"image": "cyan.png"})"),
                               Json("0"));
  // Declared empty first, because the callback has to refer to the pointer that will own the
  // slider.
  std::unique_ptr<EmulatorCustomSlider> slider;
  int redraws = 0;
  slider = std::make_unique<EmulatorCustomSlider>(project.path(), [&] {
    // Counts before the reset, since the callback belongs to the slider being destroyed and should
    // not use its captures afterwards. The slider in turn must not touch its own members once the
    // callback has returned.
    ++redraws;
    slider.reset();
  });
  slider->update(element);
  ASSERT_TRUE(qen::testing::runUntil([&] { return !slider; }));
  // Gives leftovers of the batch the time to arrive. The second image must not cause another call
  // after the slider is gone.
  qen::testing::runUntil([] { return false; }, 100);
  EXPECT_EQ(redraws, 1);
}

}  // namespace
