/*
 * Parses small JSON styles into ElementStyle objects and compares what the getters, toTextStyle()
 * and toDecoration() return with expected values. Tables drive much of it: a struct pairs an input
 * with its result, a parameterised test takes one row at a time, and the input is streamed after
 * the check so a failing row can be found. Colours are compared as text and font families through
 * ProjectFonts, which keeps font aliases out of the expectations. Tests about pictures and icons
 * need real files, so their fixture makes a temporary project folder before a test and deletes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/document.h"
#include "emulator/scene/element_style.h"
#include "services/fonts/project_fonts.h"

using namespace qen;

namespace {

// An absent colour becomes "none", so it cannot be mistaken for opaque black. std::to_string
// prints alpha with six decimals, so 0.5 reads "0.500000" and tiny rounding differences drop out.
// A plain Colour can be passed too, as it converts to the optional.
std::string show(const std::optional<Colour>& c) {
  if (!c) return "none";
  return "rgba(" + std::to_string(c->red) + "," + std::to_string(c->green) + "," + std::to_string(c->blue) + "," +
         std::to_string(c->alpha) + ")";
}

// The family a name resolves to, whatever aliases the fonts define.
std::string resolved(const std::string& name) { return ProjectFonts::resolveFamily(name).value_or(name); }

ElementStyle styleOf(const char* json, const std::string& folder = "") { return ElementStyle(Json::parse(json), folder); }

// A project folder holding "images/pic.png" and "icons/home.svg".
class ElementStyleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/element-style-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // The folders come first because an ofstream does not create them.
    std::filesystem::create_directories(folder + "/images");
    std::filesystem::create_directories(folder + "/icons");
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the test body starts. Three letters are no real PNG, yet the tests expect its path: finding
    // the file is what counts, not decoding it.
    std::ofstream(folder + "/images/pic.png") << "png";
    std::ofstream(folder + "/icons/home.svg") << "<svg/>";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Splices extra in just before the closing brace, so it must be empty or begin with a comma. The
  // fill is set as well, so that a test can see whether the picture removes it.
  ElementStyle withImage(const std::string& extra) const {
    // The joined text is a temporary that lives until the end of this return expression, so
    // c_str() stays valid while styleOf parses it.
    return styleOf(("{\"image\": \"images/pic.png\", \"background-color\": \"#112233\"" + extra + "}").c_str(),
                   folder);
  }

  std::string folder;
};

// ---- geometry and numbers ----

struct GeometryCase {
  const char* json;
  double left, top, width, height;
};

class ElementStyleGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ElementStyleGeometry, ReadsPxNumbersWithDefaults) {
  ElementStyle s = styleOf(GetParam().json);
  EXPECT_DOUBLE_EQ(s.left(), GetParam().left) << GetParam().json;
  EXPECT_DOUBLE_EQ(s.top(), GetParam().top) << GetParam().json;
  EXPECT_DOUBLE_EQ(s.width(), GetParam().width) << GetParam().json;
  EXPECT_DOUBLE_EQ(s.height(), GetParam().height) << GetParam().json;
}

// A missing or unreadable value falls back to 0 for a position and 100 for a size. "250px" and 250
// give the same width, blanks may stand around the number and its unit, as " 12 px " gives 12, and
// an empty string or true counts as unreadable rather than as 0 or 1.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleGeometry,
                         ::testing::Values(GeometryCase{"{}", 0, 0, 100, 100},
                                           GeometryCase{R"({"width": "250px"})", 0, 0, 250, 100},
                                           GeometryCase{R"({"width": 250})", 0, 0, 250, 100},
                                           GeometryCase{R"({"width": "wide", "height": ""})", 0, 0, 100, 100},
                                           GeometryCase{R"({"left": " 12 px ", "top": "-4", "height": 30.5})", 12,
                                                        -4, 100, 30.5},
                                           GeometryCase{R"({"left": null, "top": true})", 0, 0, 100, 100}));

TEST(ElementStyleNumbers, OffsetsBorderAndRadius) {
  ElementStyle s = styleOf(R"({"text-x": "5px", "text-y": -3, "border-width": "2", "border-radius": "8px"})");
  EXPECT_DOUBLE_EQ(s.textOffsetX(), 5);
  EXPECT_DOUBLE_EQ(s.textOffsetY(), -3);
  EXPECT_DOUBLE_EQ(s.borderWidth(), 2);
  EXPECT_DOUBLE_EQ(s.borderRadius(), 8);
  // These four default to 0, unlike width and height, which default to 100.
  ElementStyle empty = styleOf("{}");
  EXPECT_DOUBLE_EQ(empty.textOffsetX(), 0);
  EXPECT_DOUBLE_EQ(empty.textOffsetY(), 0);
  EXPECT_DOUBLE_EQ(empty.borderWidth(), 0);
  EXPECT_DOUBLE_EQ(empty.borderRadius(), 0);
}

struct OpacityCase {
  const char* json;
  double expected;
};

class ElementStyleOpacity : public ::testing::TestWithParam<OpacityCase> {};

TEST_P(ElementStyleOpacity, ClampedRealOrOne) {
  EXPECT_DOUBLE_EQ(styleOf(GetParam().json).opacity(), GetParam().expected) << GetParam().json;
}

// Numbers are limited to 0 to 1, so 1.5 gives 1 and -0.2 gives 0. Text that is not a plain number
// gives the default 1: "50%" is not half opacity. An explicit 0 stays 0 and is not taken for a
// missing value.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleOpacity,
                         ::testing::Values(OpacityCase{"{}", 1}, OpacityCase{R"({"opacity": 1.5})", 1},
                                           OpacityCase{R"({"opacity": -0.2})", 0},
                                           OpacityCase{R"({"opacity": "abc"})", 1},
                                           OpacityCase{R"({"opacity": "0.5"})", 0.5},
                                           OpacityCase{R"({"opacity": " 0.25 "})", 0.25},
                                           OpacityCase{R"({"opacity": "50%"})", 1},
                                           OpacityCase{R"({"opacity": ""})", 1},
                                           OpacityCase{R"({"opacity": 0})", 0}));

struct FontSizeCase {
  const char* json;
  double expected;
};

class ElementStyleFontSize : public ::testing::TestWithParam<FontSizeCase> {};

// Checks the size by both routes, the getter and toTextStyle(), so the two cannot drift apart.
TEST_P(ElementStyleFontSize, TrailingPxInAnyCase) {
  ElementStyle s = styleOf(GetParam().json);
  EXPECT_DOUBLE_EQ(s.fontSize(), GetParam().expected) << GetParam().json;
  EXPECT_DOUBLE_EQ(s.toTextStyle().size, GetParam().expected) << GetParam().json;
}

// The px suffix is matched in either case. Another unit discards the whole value: "1.5em" gives
// the default 14, not 1.5.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleFontSize,
                         ::testing::Values(FontSizeCase{"{}", 14}, FontSizeCase{R"({"font-size": "18PX"})", 18},
                                           FontSizeCase{R"({"font-size": "18px"})", 18},
                                           FontSizeCase{R"({"font-size": 20})", 20},
                                           FontSizeCase{R"({"font-size": " "})", 14},
                                           FontSizeCase{R"({"font-size": "1.5em"})", 14}));

// ---- colours ----

struct ColourCase {
  const char* text;
  std::optional<Colour> expected;
};

class ElementStyleBackground : public ::testing::TestWithParam<ColourCase> {};

// Puts one text under three keys, because background, border and text colours share a syntax but
// not a fallback. A rejected text leaves the first two absent, while textColor() returns opaque
// black, hence the value_or in the last check.
TEST_P(ElementStyleBackground, UsesTheColourSyntax) {
  Json style = {{"background-color", GetParam().text},
                {"border-color", GetParam().text},
                {"text-color", GetParam().text}};
  ElementStyle s(style, "");
  EXPECT_EQ(show(s.backgroundColor()), show(GetParam().expected)) << GetParam().text;
  EXPECT_EQ(show(s.borderColor()), show(GetParam().expected)) << GetParam().text;
  EXPECT_EQ(show(s.textColor()), show(GetParam().expected.value_or(Colour{0, 0, 0, 1.0}))) << GetParam().text;
}

// With eight digits the alpha comes first: "#80336699" has alpha 0x80, which is 128 / 255 or about
// 0.502, and then red 0x33, green 0x66, blue 0x99. A missing fourth number in rgba() means opaque,
// while the rgb() form is rejected.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleBackground,
                         ::testing::Values(ColourCase{"#336699", Colour{0x33, 0x66, 0x99, 1.0}},
                                           ColourCase{"#80336699", Colour{0x33, 0x66, 0x99, 128.0 / 255.0}},
                                           ColourCase{"rgba(51, 102, 153, 0.5)", Colour{51, 102, 153, 0.5}},
                                           ColourCase{"rgba(51, 102, 153)", Colour{51, 102, 153, 1.0}},
                                           ColourCase{"rgb(51, 102, 153)", std::nullopt},
                                           ColourCase{"#ghijkl", std::nullopt},
                                           ColourCase{"transparent", std::nullopt}, ColourCase{"", std::nullopt}));

TEST(ElementStyleColours, AbsentColours) {
  ElementStyle s = styleOf("{}");
  EXPECT_EQ(s.backgroundColor(), std::nullopt);
  EXPECT_EQ(s.borderColor(), std::nullopt);
  EXPECT_EQ(show(s.textColor()), show(Colour{0, 0, 0, 1.0}));
}

TEST(ElementStyleColours, HalfOpaqueIsAboutHalf) {
  auto c = styleOf(R"({"background-color": "#80336699"})").backgroundColor();
  // Stops the test here if there is no colour, since the next line reads through the optional.
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->alpha, 0.5, 0.01);
}

// ---- texts ----

TEST(ElementStyleTexts, LabelBorderStyleAndStream) {
  // Absent, empty and null labels count as no label, but the blanks around "hi" are kept. Numbers
  // turn into text and keep their form: 5 gives "5" and 1.0 gives "1.0", not "1".
  EXPECT_EQ(styleOf("{}").text(), std::nullopt);
  EXPECT_EQ(styleOf(R"({"text": ""})").text(), std::nullopt);
  EXPECT_EQ(styleOf(R"({"text": null})").text(), std::nullopt);
  EXPECT_EQ(styleOf(R"({"text": "  hi  "})").text(), "  hi  ");
  EXPECT_EQ(styleOf(R"({"text": 5})").text(), "5");
  EXPECT_EQ(styleOf(R"({"text": 1.0})").text(), "1.0");

  EXPECT_EQ(styleOf("{}").borderStyle(), "solid");
  EXPECT_EQ(styleOf(R"({"border-style": "dashed"})").borderStyle(), "dashed");

  // An absent stream address is an empty string, not std::nullopt as for text(), and blanks around
  // it are removed.
  EXPECT_EQ(styleOf("{}").streamUrl(), "");
  EXPECT_EQ(styleOf(R"({"stream-url": " rtsp://cam/1 "})").streamUrl(), "rtsp://cam/1");
}

TEST(ElementStyleTexts, FamilyDefaultsToArial) {
  EXPECT_EQ(styleOf("{}").fontFamily(), resolved("Arial"));
  EXPECT_EQ(styleOf(R"({"font-family": "   "})").fontFamily(), resolved("Arial"));
  EXPECT_EQ(styleOf(R"({"font-family": " Roboto "})").fontFamily(), resolved("Roboto"));
  EXPECT_EQ(styleOf(R"({"font-family": " Roboto "})").toTextStyle().family, resolved("Roboto"));
}

TEST(ElementStyleTexts, KeepsItsOwnCopyOfTheStyle) {
  Json style = {{"width", 40}};
  ElementStyle s(style, "");
  // Changes the source after the style was built. If the style held a reference, width() would now
  // give 80.
  style["width"] = 80;
  EXPECT_DOUBLE_EQ(s.width(), 40);
  EXPECT_EQ(s.style()["width"], 40);
}

// ---- text style ----

struct WeightCase {
  const char* value;
  int expected;
};

class ElementStyleWeight : public ::testing::TestWithParam<WeightCase> {};

TEST_P(ElementStyleWeight, FollowsTheWeightTable) {
  EXPECT_EQ(ElementStyle::fontWeight(GetParam().value), GetParam().expected) << GetParam().value;
  Json style = {{"font-weight", GetParam().value}};
  EXPECT_EQ(ElementStyle(style, "").toTextStyle().weight, GetParam().expected) << GetParam().value;
}

// Numbers fall into bands: up to 300 gives 300, 301 to 499 gives 400, 550 gives 500, 650 gives
// 600, and 700 or more gives 700. Words must match whole, so "bolder" is not "bold" but gets the
// default 400. So does "600.5", which is not a whole number.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleWeight,
                         ::testing::Values(WeightCase{"400", 400}, WeightCase{"900", 700}, WeightCase{"100", 300},
                                           WeightCase{"bold", 700}, WeightCase{" BOLD ", 700},
                                           WeightCase{"700", 700}, WeightCase{"semibold", 600},
                                           WeightCase{"650", 600}, WeightCase{"medium", 500},
                                           WeightCase{"550", 500}, WeightCase{"light", 300},
                                           WeightCase{"300", 300}, WeightCase{"301", 400}, WeightCase{"499", 400},
                                           WeightCase{"-5", 300}, WeightCase{"normal", 400},
                                           WeightCase{"bolder", 400}, WeightCase{"", 400},
                                           WeightCase{"600.5", 400}));

TEST(ElementStyleTextStyle, NumericWeightAndDefaults) {
  TextStyle t = styleOf(R"({"font-weight": 800})").toTextStyle();
  EXPECT_EQ(t.weight, 700);
  TextStyle d = styleOf("{}").toTextStyle();
  EXPECT_EQ(d.weight, 400);
  // Unset is kept apart from false, so a style without "font-style" can be told from one that asks
  // for upright text.
  EXPECT_EQ(d.italic, std::nullopt);
  EXPECT_FALSE(d.underline);
  EXPECT_FALSE(d.strikeThrough);
  EXPECT_EQ(d.lineHeight, std::nullopt);
  EXPECT_EQ(show(d.colour), show(Colour{0, 0, 0, 1.0}));
  EXPECT_DOUBLE_EQ(d.size, 14);
}

TEST(ElementStyleTextStyle, ColourFromTextColor) {
  EXPECT_EQ(show(styleOf(R"({"text-color": "#ff0000"})").toTextStyle().colour), show(Colour{255, 0, 0, 1.0}));
  EXPECT_EQ(show(styleOf(R"({"text-color": "bogus"})").toTextStyle().colour), show(Colour{0, 0, 0, 1.0}));
}

struct ItalicCase {
  const char* json;
  std::optional<bool> expected;
};

class ElementStyleItalic : public ::testing::TestWithParam<ItalicCase> {};

TEST_P(ElementStyleItalic, ContainsItalic) {
  EXPECT_EQ(styleOf(GetParam().json).toTextStyle().italic, GetParam().expected) << GetParam().json;
}

// Three results are possible: no value for a missing or blank style, true for "italic" in either
// case, and false for other words. "oblique" is not treated as italic.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleItalic,
                         ::testing::Values(ItalicCase{"{}", std::nullopt},
                                           ItalicCase{R"({"font-style": "  "})", std::nullopt},
                                           ItalicCase{R"({"font-style": "italic"})", true},
                                           ItalicCase{R"({"font-style": " ITALIC "})", true},
                                           ItalicCase{R"({"font-style": "normal"})", false},
                                           ItalicCase{R"({"font-style": "oblique"})", false}));

struct DecorationCase {
  const char* json;
  bool underline;
  bool strikeThrough;
};

class ElementStyleTextDecoration : public ::testing::TestWithParam<DecorationCase> {};

TEST_P(ElementStyleTextDecoration, UnderlineAndStrikeThrough) {
  TextStyle t = styleOf(GetParam().json).toTextStyle();
  EXPECT_EQ(t.underline, GetParam().underline) << GetParam().json;
  EXPECT_EQ(t.strikeThrough, GetParam().strikeThrough) << GetParam().json;
}

// The two flags are found independently, so one string can set both. "strikethrough" works like
// "line-through", letter case does not matter, and "overline" sets neither.
INSTANTIATE_TEST_SUITE_P(
    Table, ElementStyleTextDecoration,
    ::testing::Values(DecorationCase{"{}", false, false},
                      DecorationCase{R"({"text-decoration": "underline line-through"})", true, true},
                      DecorationCase{R"({"text-decoration": "NONE"})", false, false},
                      DecorationCase{R"({"text-decoration": " Underline "})", true, false},
                      DecorationCase{R"({"text-decoration": "strikethrough"})", false, true},
                      DecorationCase{R"({"text-decoration": "line-through"})", false, true},
                      DecorationCase{R"({"text-decoration": "overline"})", false, false}));

struct LineHeightCase {
  const char* json;
  std::optional<double> expected;
};

class ElementStyleLineHeight : public ::testing::TestWithParam<LineHeightCase> {};

TEST_P(ElementStyleLineHeight, MultipleOfTheFontSize) {
  EXPECT_EQ(styleOf(GetParam().json).toTextStyle().lineHeight, GetParam().expected) << GetParam().json;
}

// The height is divided by the font size: 24 / 12 is 2, and 28 over the default size 14 is also 2.
// A font size of 0 cannot divide, so that row expects the 24 itself. Zero, negative and
// non-numeric heights give no value.
INSTANTIATE_TEST_SUITE_P(
    Table, ElementStyleLineHeight,
    ::testing::Values(LineHeightCase{R"({"line-height": "24px", "font-size": "12px"})", 2.0},
                      LineHeightCase{R"({"line-height": "24px", "font-size": 0})", 24.0},
                      LineHeightCase{R"({"line-height": 28})", 2.0},
                      LineHeightCase{R"({"line-height": " 21 px ", "font-size": "14"})", 1.5},
                      LineHeightCase{R"({"line-height": 0, "font-size": 12})", std::nullopt},
                      LineHeightCase{R"({"line-height": -5})", std::nullopt},
                      LineHeightCase{R"({"line-height": "normal"})", std::nullopt},
                      LineHeightCase{"{}", std::nullopt}));

// ---- decoration ----

TEST(ElementStyleDecoration, BorderNeedsWidthAndColour) {
  // A border width without a colour becomes 0 in the decoration, so both fields agree that there
  // is no border.
  BoxDecoration noColour = styleOf(R"({"border-width": 2})").toDecoration();
  EXPECT_EQ(noColour.borderColour, std::nullopt);
  EXPECT_DOUBLE_EQ(noColour.borderWidth, 0);

  BoxDecoration noWidth = styleOf(R"({"border-width": 0, "border-color": "#ff0000"})").toDecoration();
  EXPECT_EQ(noWidth.borderColour, std::nullopt);

  // Dashed is drawn as a plain solid border.
  BoxDecoration dashed =
      styleOf(R"({"border-width": "2px", "border-color": "#ff0000", "border-style": "dashed"})").toDecoration();
  EXPECT_EQ(show(dashed.borderColour), show(Colour{255, 0, 0, 1.0}));
  EXPECT_DOUBLE_EQ(dashed.borderWidth, 2);
}

TEST(ElementStyleDecoration, FillAndRadius) {
  BoxDecoration box = styleOf(R"({"background-color": "#112233", "border-radius": "6px"})").toDecoration();
  EXPECT_EQ(show(box.fill), show(Colour{0x11, 0x22, 0x33, 1.0}));
  EXPECT_DOUBLE_EQ(box.radius, 6);
  EXPECT_EQ(styleOf(R"({"background-color": "transparent"})").toDecoration().fill, std::nullopt);
  EXPECT_EQ(styleOf("{}").toDecoration(), BoxDecoration{});
}

// ---- image and icon ----

struct OmitCase {
  const char* extra;  // more keys for a style with an existing image
  bool omit;
};

// The files fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ElementStyleOmitBackground : public ElementStyleFiles, public ::testing::WithParamInterface<OmitCase> {};

TEST_P(ElementStyleOmitBackground, CoveringImagesHideTheFill) {
  ElementStyle s = withImage(GetParam().extra);
  EXPECT_EQ(s.omitElementBackground(), GetParam().omit) << GetParam().extra;
  EXPECT_EQ(s.toDecoration().fill.has_value(), !GetParam().omit) << GetParam().extra;
}

// Stretched, proportional and unspecified sizes hide the fill; a centred picture or one with a
// size of its own leaves it visible. Blanks are trimmed, but "Stretch" with a capital is not
// recognised and keeps the fill.
INSTANTIATE_TEST_SUITE_P(Table, ElementStyleOmitBackground,
                         ::testing::Values(OmitCase{"", true}, OmitCase{R"(, "image-size": "stretch")", true},
                                           OmitCase{R"(, "image-size": " stretch ")", true},
                                           OmitCase{R"(, "image-size": "proportional")", true},
                                           OmitCase{R"(, "image-size": "")", true},
                                           OmitCase{R"(, "image-size": "center")", false},
                                           OmitCase{R"(, "image-size": "custom px")", false},
                                           OmitCase{R"(, "image-size": "40px")", false},
                                           OmitCase{R"(, "image-size": "Stretch")", false}));

TEST_F(ElementStyleFiles, MissingImageKeepsTheFill) {
  ElementStyle s = styleOf(R"({"image": "images/none.png", "background-color": "#112233"})", folder);
  EXPECT_EQ(s.imagePath(), std::nullopt);
  EXPECT_FALSE(s.omitElementBackground());
  EXPECT_TRUE(s.toDecoration().fill.has_value());
  EXPECT_FALSE(styleOf("{}", folder).omitElementBackground());
}

TEST_F(ElementStyleFiles, ImagePathResolvesAgainstTheProjectFolder) {
  EXPECT_EQ(withImage("").imagePath(), folder + "/images/pic.png");
  // An absolute path works without a project folder, while the same picture by its relative name
  // needs one.
  Json absolute = {{"image", folder + "/images/pic.png"}};
  EXPECT_EQ(ElementStyle(absolute, "").imagePath(), folder + "/images/pic.png");
  EXPECT_EQ(styleOf(R"({"image": "images/pic.png"})", "").imagePath(), std::nullopt);
}

TEST_F(ElementStyleFiles, IconIsAFileOrAGlyph) {
  ElementStyle file = styleOf(R"({"icon": " icons/home.svg "})", folder);
  EXPECT_EQ(file.iconPath(), folder + "/icons/home.svg");
  EXPECT_EQ(file.iconGlyph(), std::nullopt);

  // A name that matches no file is handed on as glyph text, so path and glyph are not both set.
  ElementStyle missing = styleOf(R"({"icon": "icons/gone.png"})", folder);
  EXPECT_EQ(missing.iconPath(), std::nullopt);
  EXPECT_EQ(missing.iconGlyph(), "icons/gone.png");

  ElementStyle code = styleOf(R"({"icon": "E88A"})", folder);
  EXPECT_EQ(code.iconPath(), std::nullopt);
  // "E88A" is read as the hexadecimal code point U+E88A, whose UTF-8 form is the bytes EE A2 8A.
  EXPECT_EQ(code.iconGlyph(), "\xEE\xA2\x8A");

  ElementStyle none = styleOf(R"({"icon": "  "})", folder);
  EXPECT_EQ(none.iconPath(), std::nullopt);
  EXPECT_EQ(none.iconGlyph(), std::nullopt);
}

}  // namespace
