/*
 * Checks how style JSON turns into a laid-out texture: where a picture sits in its box, how label
 * text is aligned, which file a path value names, and which character, colour, font and size an
 * icon gets. Tables drive the rules that depend on their input alone, while the tests that need a
 * disk share a fixture that builds a temporary project folder for each test and removes it
 * afterwards. An icon value can name a file or a glyph, so the file tests check both readings of
 * one value together. Placements and colours are compared as text through the show overloads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "core/document.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/scene/texture_layout.h"
#include "services/fonts/project_fonts.h"

using namespace qen;

namespace {

using Placement = TextureLayout::Placement;

// Puts size and offset into one text, so a single comparison covers them together and a mismatch
// prints its numbers.
std::string show(const Placement& p) {
  return std::to_string(p.width) + "x" + std::to_string(p.height) + " at " + std::to_string(p.left) + "," +
         std::to_string(p.top);
}

// std::to_string writes the floating-point alpha with a fixed number of decimals, so a very small
// difference in alpha does not show in a comparison.
std::string show(const Colour& c) {
  return "rgba(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + "," +
         std::to_string(c.alpha) + ")";
}

// Sends an expected family through the same lookup as the real fonts and keeps the name when the
// lookup finds nothing, so the expectations do not depend on which fonts are present.
std::string resolved(const std::string& name) { return ProjectFonts::resolveFamily(name).value_or(name); }

// ---- placement ----

struct PlacementCase {
  const char* style;
  int pictureWidth, pictureHeight;
  double boxWidth, boxHeight;
  // Left and top are offsets inside the box and turn negative when the picture is larger than the
  // box: 200 wide in 100, centred, gives (100 - 200) / 2 = -50.
  Placement expected;
};

// The size must be known before a position can be worked out. A lone "40px" sets both sides, "40px
// auto" keeps the picture's own height, and a proportional 200 by 100 picture is scaled by 0.5 to
// 100 by 50, which leaves 25 above it. "Stretch" with a capital is not recognised and gives the
// natural size, whereas "px" and "bigpx" count as a length of 0.
class TextureLayoutPlacement : public ::testing::TestWithParam<PlacementCase> {};

// Without a position the picture is centred on both axes, as it is with a lone "center". For other
// positions an axis that is not named gets 0: a 40 by 40 picture with "right" lands at left 60,
// top 0. The words are case-sensitive, so "Center Center" gives 0,0. The x and y keys are then
// added to the result, as in 30 + 5 = 35, and an unreadable one such as "wide" adds nothing.
TEST_P(TextureLayoutPlacement, PlacesThePictureInTheBox) {
  const auto& c = GetParam();
  Json style = Json::parse(c.style);
  Placement p = TextureLayout::computePlacement(c.pictureHeight, c.pictureWidth, "image", style, c.boxHeight,
                                                c.boxWidth);
  EXPECT_EQ(show(p), show(c.expected)) << c.style;
}

// A 200 by 100 picture in a 100 by 100 box unless said otherwise.
INSTANTIATE_TEST_SUITE_P(
    Table, TextureLayoutPlacement,
    ::testing::Values(
        PlacementCase{"{}", 200, 100, 100, 100, {100, 100, 0, 0}},
        PlacementCase{R"({"image-size": "stretch"})", 200, 100, 100, 100, {100, 100, 0, 0}},
        PlacementCase{R"({"image-size": "proportional"})", 200, 100, 100, 100, {100, 50, 0, 25}},
        PlacementCase{R"({"image-size": "proportional"})", 50, 100, 100, 100, {50, 100, 25, 0}},
        PlacementCase{R"({"image-size": "proportional"})", 0, 0, 100, 100, {0, 0, 50, 50}},
        PlacementCase{R"({"image-size": "proportional"})", 200, 100, 0, 100, {200, 100, -100, 0}},
        PlacementCase{R"({"image-size": "natural", "image-position": "center center"})", 200, 100, 100, 100,
                      {200, 100, -50, 0}},
        PlacementCase{R"({"image-size": "auto"})", 200, 100, 100, 100, {200, 100, -50, 0}},
        PlacementCase{R"({"image-size": "40px"})", 200, 100, 100, 100, {40, 40, 30, 30}},
        PlacementCase{R"({"image-size": "40px 20px"})", 200, 100, 100, 100, {40, 20, 30, 40}},
        PlacementCase{R"({"image-size": " 40px   20px "})", 200, 100, 100, 100, {40, 20, 30, 40}},
        PlacementCase{R"({"image-size": "40px auto"})", 200, 100, 100, 100, {40, 100, 30, 0}},
        PlacementCase{R"({"image-size": "auto 20px"})", 200, 100, 100, 100, {200, 20, -50, 40}},
        PlacementCase{R"({"image-size": "px"})", 200, 100, 100, 100, {0, 0, 50, 50}},
        PlacementCase{R"({"image-size": "bigpx"})", 200, 100, 100, 100, {0, 0, 50, 50}},
        PlacementCase{R"({"image-size": "custom px"})", 200, 100, 100, 100, {100, 100, 0, 0}},
        PlacementCase{R"({"image-size": "custom px", "image-custom-w": "30px", "image-custom-h": 10})", 200, 100,
                      100, 100, {30, 10, 35, 45}},
        PlacementCase{R"({"image-size": "Stretch"})", 200, 100, 100, 100, {200, 100, -50, 0}},
        PlacementCase{R"({"image-size": "40px", "image-position": "bottom right"})", 200, 100, 100, 100,
                      {40, 40, 60, 60}},
        PlacementCase{R"({"image-size": "40px", "image-position": "right"})", 200, 100, 100, 100, {40, 40, 60, 0}},
        PlacementCase{R"({"image-size": "40px", "image-position": "bottom"})", 200, 100, 100, 100, {40, 40, 0, 60}},
        PlacementCase{R"({"image-size": "40px", "image-position": "left"})", 200, 100, 100, 100, {40, 40, 0, 0}},
        PlacementCase{R"({"image-size": "40px", "image-position": "top center"})", 200, 100, 100, 100,
                      {40, 40, 30, 0}},
        PlacementCase{R"({"image-size": "40px", "image-position": "center"})", 200, 100, 100, 100,
                      {40, 40, 30, 30}},
        PlacementCase{R"({"image-size": "40px", "image-position": "Center Center"})", 200, 100, 100, 100,
                      {40, 40, 0, 0}},
        PlacementCase{R"({"image-size": "40px", "image-position": ""})", 200, 100, 100, 100, {40, 40, 0, 0}},
        PlacementCase{R"({"image-size": "40px", "image-x": 5})", 200, 100, 100, 100, {40, 40, 35, 30}},
        PlacementCase{R"({"image-size": "40px", "image-x": "5px", "image-y": "-10px"})", 200, 100, 100, 100,
                      {40, 40, 35, 20}},
        PlacementCase{R"({"image-x": "wide"})", 200, 100, 100, 100, {100, 100, 0, 0}}));

TEST(TextureLayoutPlacementPrefix, IconKeysAreSeparate) {
  Json style = Json::parse(R"({"image-size": "40px", "icon-size": "20px", "icon-position": "top left", "icon-x": 3})");
  // The prefix argument selects the keys. For the icon, "top left" gives 0,0 and icon-x moves it
  // to 3,0; the image sees neither key and stays centred at (100 - 40) / 2 = 30.
  EXPECT_EQ(show(TextureLayout::computePlacement(10, 10, "icon", style, 100, 100)), show(Placement{20, 20, 3, 0}));
  EXPECT_EQ(show(TextureLayout::computePlacement(10, 10, "image", style, 100, 100)),
            show(Placement{40, 40, 30, 30}));
}

// ---- line alignment and label position ----

struct AlignCase {
  const char* style;
  TextAlign expected;
};

class TextureLayoutTextAlign : public ::testing::TestWithParam<AlignCase> {};

// A non-empty text-align decides alone: "start" gives left even though text-position says right.
// With an empty or absent text-align, the left or right word in text-position counts, in any
// letter case, and a position without either word gives center.
TEST_P(TextureLayoutTextAlign, FromTextAlignThenTextPosition) {
  EXPECT_EQ(TextureLayout::textAlignFromStyles(Json::parse(GetParam().style)), GetParam().expected)
      << GetParam().style;
}

// "left right" names both sides and right wins, so the order in which the two words are tested
// matters.
INSTANTIATE_TEST_SUITE_P(
    Table, TextureLayoutTextAlign,
    ::testing::Values(AlignCase{"{}", TextAlign::center}, AlignCase{R"({"text-align": "right"})", TextAlign::right},
                      AlignCase{R"({"text-align": " CENTER "})", TextAlign::center},
                      AlignCase{R"({"text-align": "justify"})", TextAlign::justify},
                      AlignCase{R"({"text-align": "end"})", TextAlign::end},
                      AlignCase{R"({"text-align": "start", "text-position": "right"})", TextAlign::left},
                      AlignCase{R"({"text-align": "left"})", TextAlign::left},
                      AlignCase{R"({"text-align": "", "text-position": "top right"})", TextAlign::right},
                      AlignCase{R"({"text-position": "top left"})", TextAlign::left},
                      AlignCase{R"({"text-position": "Bottom LEFT"})", TextAlign::left},
                      AlignCase{R"({"text-position": "left right"})", TextAlign::right},
                      AlignCase{R"({"text-position": "bottom"})", TextAlign::center}));

struct GeometryCase {
  std::optional<std::string> text;
  // Horizontal comes first, with -1 for left and 1 for right, then vertical, with -1 for top and 1
  // for bottom. "TOP RIGHT" is therefore {1, -1}.
  std::pair<int, int> expected;
};

class TextureLayoutGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Letter case is ignored here, unlike in the picture position keys. Absent, empty and unknown text
// such as "middle" falls back to the centre, {0, 0}.
TEST_P(TextureLayoutGeometry, KeywordsGiveTheCorner) {
  EXPECT_EQ(TextureLayout::geometryToAlignment(GetParam().text), GetParam().expected)
      << GetParam().text.value_or("absent");
}

INSTANTIATE_TEST_SUITE_P(Table, TextureLayoutGeometry,
                         ::testing::Values(GeometryCase{std::nullopt, {0, 0}}, GeometryCase{"center", {0, 0}},
                                           GeometryCase{" Center Center ", {0, 0}},
                                           GeometryCase{"top left", {-1, -1}}, GeometryCase{"bottom right", {1, 1}},
                                           GeometryCase{"TOP RIGHT", {1, -1}}, GeometryCase{"left", {-1, 0}},
                                           GeometryCase{"bottom", {0, 1}}, GeometryCase{"center left", {-1, 0}},
                                           GeometryCase{"", {0, 0}}, GeometryCase{"middle", {0, 0}}));

// ---- files ----

// A project folder holding "images/pic.png", "icons/home.svg", "notes" and a
// sub-folder "icons/sub".
class TextureLayoutFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place with a unique ending, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/texture-layout-XXXXXX";
    // A fatal failure leaves SetUp at once, and gtest then skips the test body, so no test runs
    // without its folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // The folders come first because std::ofstream does not create missing directories.
    std::filesystem::create_directories(folder + "/images");
    std::filesystem::create_directories(folder + "/icons/sub");
    // The temporary stream closes at the end of the statement, so the file is written out before a
    // test looks for it.
    std::ofstream(folder + "/images/pic.png") << "png";
    std::ofstream(folder + "/icons/home.svg") << "<svg/>";
    std::ofstream(folder + "/notes") << "text";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Absolute and without a trailing slash, which is why the expected paths in the tests begin with
  // one.
  std::string folder;
};

// A result needs an existing file: a missing name and the directory "icons/sub" both give none. An
// absolute path works without a project folder, while a relative one needs it.
TEST_F(TextureLayoutFiles, ResolvePath) {
  struct Case {
    std::optional<std::string> value;  // none: absent
    // When false, an empty string is passed as the folder.
    bool withFolder;
    std::optional<std::string> expectedBelowFolder;  // expected path without the folder prefix
  };
  const std::string abs = folder + "/images/pic.png";
  for (const Case& c : {Case{"images/pic.png", true, "/images/pic.png"}, Case{abs, true, "/images/pic.png"},
                        Case{abs, false, "/images/pic.png"}, Case{"notes", true, "/notes"},
                        Case{"images/missing.png", true, std::nullopt}, Case{"icons/sub", true, std::nullopt},
                        Case{"images/pic.png", false, std::nullopt}, Case{"", true, std::nullopt},
                        Case{std::nullopt, true, std::nullopt}, Case{"C:images/pic.png", true, std::nullopt}}) {
    Json value = c.value ? Json(*c.value) : Json();
    // A null pointer stands for an absent key, so the JSON null stored in value is not what this
    // case tests.
    const Json* ptr = c.value ? &value : nullptr;
    auto expected = c.expectedBelowFolder ? std::optional<std::string>(folder + *c.expectedBelowFolder) : std::nullopt;
    EXPECT_EQ(TextureLayout::resolvePath(ptr, c.withFolder ? folder : ""), expected)
        << c.value.value_or("absent") << (c.withFolder ? " with folder" : " without folder");
  }
}

// Here the pointer is valid but the value behind it is JSON null, which must give the same result
// as an absent key.
TEST_F(TextureLayoutFiles, NullValueResolvesToNothing) {
  Json null;
  EXPECT_EQ(TextureLayout::resolvePath(&null, folder), std::nullopt);
}

// An icon value gives a path or a glyph but not both. An existing file wins, so "notes" is a path
// even without an extension, while "icons/missing.png" matches no file and is kept as glyph text.
// An empty value gives neither.
TEST_F(TextureLayoutFiles, IconValueNamesAFileOrAGlyph) {
  struct Case {
    const char* icon;
    std::optional<std::string> path;   // below the folder
    std::optional<std::string> glyph;
  };
  for (const Case& c : {Case{"icons/home.svg", "/icons/home.svg", std::nullopt},
                        Case{" images/pic.png ", "/images/pic.png", std::nullopt},
                        Case{"notes", "/notes", std::nullopt},
                        Case{"icons/missing.png", std::nullopt, "icons/missing.png"},
                        Case{"home", std::nullopt, "home"}, Case{"E88A", std::nullopt, "\xEE\xA2\x8A"},
                        Case{"", std::nullopt, std::nullopt}}) {
    Json style = {{"icon", c.icon}};
    auto path = c.path ? std::optional<std::string>(folder + *c.path) : std::nullopt;
    EXPECT_EQ(IconSymbol::imagePath(style, folder), path) << c.icon;
    EXPECT_EQ(IconSymbol::glyph(style, folder), c.glyph) << c.icon;
  }
  EXPECT_EQ(IconSymbol::glyph(Json::object(), folder), std::nullopt);
}

// ---- icon symbol ----

TEST(IconSymbolRawValue, TrimmedOrNone) {
  EXPECT_EQ(IconSymbol::rawValue(Json::parse(R"({"icon": "  home  "})")), "home");
  EXPECT_EQ(IconSymbol::rawValue(Json::parse(R"({"icon": "   "})")), std::nullopt);
  EXPECT_EQ(IconSymbol::rawValue(Json::parse(R"({"icon": null})")), std::nullopt);
  // A JSON number is accepted and turned into its text, so an unquoted 41 reaches the glyph rules
  // like a quoted one.
  EXPECT_EQ(IconSymbol::rawValue(Json::parse(R"({"icon": 41})")), "41");
  EXPECT_EQ(IconSymbol::rawValue(Json::object()), std::nullopt);
}

struct GlyphCase {
  const char* text;
  std::optional<std::string> expected;
};

// Covers decimal "&#", hexadecimal "&#x", the backslash forms with u and x, an optional 0x prefix
// and bare hex digits. The closing semicolon may be left out, and outer blanks are trimmed. Text
// that fits none of these forms, such as "home" or a star character, is returned as it is.
class IconSymbolParseGlyph : public ::testing::TestWithParam<GlyphCase> {};

TEST_P(IconSymbolParseGlyph, CodesBecomeCharacters) {
  EXPECT_EQ(IconSymbol::parseGlyph(GetParam().text), GetParam().expected) << GetParam().text;
}

// UTF-8 bytes of U+E88A, which many rows below reach by different spellings; the decimal one is
// 59530 = 0xE88A.
const char* const kE88A = "\xEE\xA2\x8A";

// Bare digits are read as hexadecimal, so "41" is 0x41, the letter A. Length matters too: the
// single digit in "A" and "0x1" and the seven digits of "1234567" are not taken as codes, while
// the five of "1F600" are.
INSTANTIATE_TEST_SUITE_P(
    Table, IconSymbolParseGlyph,
    ::testing::Values(GlyphCase{"&#xE88A;", kE88A}, GlyphCase{"&#xe88a", kE88A}, GlyphCase{"&#XE88A;", kE88A},
                      GlyphCase{"&#59530;", kE88A}, GlyphCase{"&#65", "A"}, GlyphCase{"\\uE88A", kE88A},
                      GlyphCase{"\\uE88A;", kE88A}, GlyphCase{"\\xE88A", kE88A}, GlyphCase{"E88A", kE88A},
                      GlyphCase{"e88a", kE88A}, GlyphCase{"0xe88a", kE88A}, GlyphCase{"0XE88A", kE88A},
                      GlyphCase{" E88A ", kE88A}, GlyphCase{"41", "A"}, GlyphCase{"e5cd", "\xEE\x97\x8D"},
                      GlyphCase{"1F600", "\xF0\x9F\x98\x80"}, GlyphCase{"home", "home"},
                      GlyphCase{"\xE2\x98\x85", "\xE2\x98\x85"}, GlyphCase{"A", "A"},
                      GlyphCase{"0x1", "0x1"}, GlyphCase{"1234567", "1234567"},
                      // Forms whose number is no character stay as written.
                      GlyphCase{"&#0;", "&#0;"}, GlyphCase{"&#x;", "&#x;"}, GlyphCase{"\\uZZ", "\\uZZ"},
                      GlyphCase{"\\u;", "\\u;"}, GlyphCase{"\\u", "\\u"}, GlyphCase{"110000", "110000"},
                      GlyphCase{"&#x110000;", "&#x110000;"}, GlyphCase{"D800", "D800"},
                      GlyphCase{"\\uDFFF", "\\uDFFF"}, GlyphCase{"00", "00"},
                      GlyphCase{"&#99999999999999999999999;", "&#99999999999999999999999;"},
                      GlyphCase{"", std::nullopt}, GlyphCase{"   ", std::nullopt}));

// An icon-color that cannot be read falls through to text-color just like a missing one.
// "transparent" does not give a clear icon: with no text-color to follow, the result is opaque
// black.
TEST(IconSymbolColor, IconColorThenTextColorThenBlack) {
  struct Case {
    const char* style;
    Colour expected;
  };
  for (const Case& c : {Case{R"({"icon-color": "#00ff00", "text-color": "#ff0000"})", Colour{0, 255, 0, 1.0}},
                        Case{R"({"text-color": "#ff0000"})", Colour{255, 0, 0, 1.0}},
                        Case{R"({"icon-color": "bogus", "text-color": "#ff0000"})", Colour{255, 0, 0, 1.0}},
                        Case{R"({"icon-color": "transparent"})", Colour{0, 0, 0, 1.0}},
                        Case{"{}", Colour{0, 0, 0, 1.0}}}) {
    EXPECT_EQ(show(IconSymbol::color(Json::parse(c.style))), show(c.expected)) << c.style;
  }
}

// A blank family counts as missing, so the search moves on to the next key, and the name that is
// found is trimmed.
TEST(IconSymbolFontFamily, FirstNonEmptyOfTheFamilyKeys) {
  struct Case {
    const char* style;
    std::optional<std::string> expected;
  };
  for (const Case& c :
       {Case{R"({"icon-font-family": "Icons A", "icon-family": "Icons B", "font-family": "Text"})", "Icons A"},
        Case{R"({"icon-font-family": "  ", "icon-family": " Icons B ", "font-family": "Text"})", "Icons B"},
        Case{R"({"font-family": "Text"})", "Text"}, Case{R"({"font-family": " "})", std::nullopt},
        Case{"{}", std::nullopt}}) {
    // An expected none must stay none, so only a present name goes through the font lookup.
    auto expected = c.expected ? std::optional<std::string>(resolved(*c.expected)) : std::nullopt;
    EXPECT_EQ(IconSymbol::fontFamily(Json::parse(c.style)), expected) << c.style;
  }
}

// Zero, negative or unreadable icon sizes are passed over in favour of font-size, where the px
// unit may be in capitals. The last fallbacks differ: an unreadable font-size such as "huge" gives
// 14, while a blank or absent one gives 24.
TEST(IconSymbolFontSize, OwnSizeThenLabelSizeThen24) {
  struct Case {
    const char* style;
    double expected;
  };
  for (const Case& c : {Case{R"({"icon-font-size": "30px", "font-size": 12})", 30},
                        Case{R"({"icon-font-size": 0, "font-size": "12px"})", 12},
                        Case{R"({"icon-font-size": "big", "font-size": "18PX"})", 18},
                        Case{R"({"font-size": "huge"})", 14}, Case{R"({"font-size": " "})", 24},
                        Case{R"({"icon-font-size": -3})", 24}, Case{"{}", 24}}) {
    EXPECT_DOUBLE_EQ(IconSymbol::fontSize(Json::parse(c.style)), c.expected) << c.style;
  }
}

// The style combines the separate family, size and colour rules tested above.
TEST(IconSymbolTextStyle, FamilySizeAndColourByTheIconKeys) {
  TextStyle t = IconSymbol::textStyle(
      Json::parse(R"({"icon-family": "Icons", "icon-font-size": 32, "icon-color": "#0000ff", "font-weight": "bold"})"));
  EXPECT_EQ(t.family, resolved("Icons"));
  EXPECT_DOUBLE_EQ(t.size, 32);
  EXPECT_EQ(show(t.colour), show(Colour{0, 0, 255, 1.0}));
  // The label's bold font-weight must not carry over to the icon, which stays at 400.
  EXPECT_EQ(t.weight, 400);
  // With no family key the optional result becomes an empty name in the text style.
  EXPECT_EQ(IconSymbol::textStyle(Json::object()).family, "");
}

}  // namespace
