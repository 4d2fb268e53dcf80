/*
 * Tests ProjectFonts at three depths: resolving typed names to family names, parsing name tables
 * built byte by byte in memory, and loading whole projects from a temporary folder. The load tests
 * follow a font from its file through reading of its names and registration to drawing, and
 * finishLoading has to run before a check asks what is registered or drawn. Registered and drawn
 * files are compared by content digest, which ties a family to one exact font even though the
 * registered copy lies elsewhere. Spellings and registrations are state shared by the static
 * methods, so the order of ingesting, finishing and opening another project decides what a lookup
 * returns.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "services/fonts/font_registration.h"
#include "services/fonts/project_fonts.h"
#include "support/font_samples.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"

using namespace qen;
using namespace qen::font_samples;
using namespace std::string_view_literals;

namespace {

// Adds nothing to the shared set-up; it gives the load tests a suite name of their own.
class ProjectFontsLoad : public FontProjectTest {};

}  // namespace

// ---------------------------------------------------------------- resolveFamily

TEST(ProjectFontsResolve, TrimsLowersAndFallsBackToTheNameItself) {
  // The load is prepared and finished with no project font in between, so the lookups below meet
  // the built-in spellings and a name such as "Some Project Font" falls through to itself.
  runTask(ProjectFonts::prepareForProjectLoad());
  runTask(ProjectFonts::finishLoading());
  // Three outcomes are covered. A blank name, even one made of a no-break space (C2 A0), gives
  // nullopt; a known spelling gives the family's own name whatever its case; an unknown name comes
  // back trimmed but with its case kept, so "  Arial\t" gives "Arial".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  FONT AWESOME ", "FontAwesome"},
      {"Arial", "Arial"},
      {"  Arial\t", "Arial"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\t\n \xC2\xA0", std::nullopt},
      {"fa", "FontAwesome"},
      {"FA", "FontAwesome"},
      {"fontawesome 5", "FontAwesome"},
      {"FontAwesome5", "FontAwesome"},
      {"fontawesome regular", "FontAwesome"},
      {"fontawesome", "FontAwesome"},
      {"tahoma bold", "Tahoma"},
      {"TahomaBD", "Tahoma"},
      {"tahoma", "Tahoma"},
      {"crestron", "Crestron AV"},
      {"CrestronAV", "Crestron AV"},
      {"crestron av", "Crestron AV"},
      {"pictonic icons", "pictonic"},
      {"PICTONIC", "pictonic"},
      {"themify icons", "themify"},
      {"dripicons", "dripicons-v2"},
      {"Dripicons-V2", "dripicons-v2"},
      {"Some Project Font", "Some Project Font"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ProjectFonts::resolveFamily(name), expected) << '"' << name << '"';
}

TEST(ProjectFontsResolve, RecognisesBuiltInFamiliesInAnyCase) {
  // Case and outer blanks are ignored here too, but aliases do not count: "fa" and "Tahoma Bold"
  // are false although resolveFamily maps both to built-in families. That difference lets a
  // project bring a font called "FontAwesome 5" without having it dropped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Tahoma", true},      {" tAHOMA ", true},   {"FONTAWESOME", true}, {"crestron av", true},
      {"Pictonic", true},    {"THEMIFY", true},    {"dripicons-v2", true}, {"", false},
      {"  ", false},         {"Tahoma Bold", false}, {"fa", false},       {"FontAwesome 5", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ProjectFonts::_isBundledFamily(name), expected) << name;
}

// ---------------------------------------------------------------- name table

TEST(ProjectFontsNames, DecodesUtf16BigEndian) {
  struct Case {
    Bytes bytes;
    std::optional<std::string> expected;
  };
  // Fewer than two bytes hold no character and give nullopt, while a single NUL unit gives an
  // empty string. The surrogate pair D83D DE00 works out as 0x10000 + (0x3D << 10) + 0x200 =
  // U+1F600, four bytes in UTF-8; the lone half becomes U+FFFD and the "A" after it survives.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{0x00}, std::nullopt},
      {{0x00, 0x41}, "A"},
      {{0x00, 0x41, 0x00}, "A"},  // a final odd byte is ignored
      {{0x00, 0x00}, ""},
      {utf16be(u"  Fam\u0000ily \t"sv), "Family"},  // NULs are dropped
      {utf16be(u"Caf\u00E9"), "Caf\xC3\xA9"},
      {utf16be(u"\u00A0\uFEFFWide\u3000"), "Wide"},
      {{0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {{0xD8, 0x3D, 0x00, 0x41}, "\xEF\xBF\xBD" "A"},  // a lone surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProjectFonts::_decodeUtf16(c.bytes.data(), c.bytes.size()), c.expected)
        << "case of " << c.bytes.size() << " bytes";
  }
}

TEST(ProjectFontsNames, ReadsFamilyNamesFromTheNameTable) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<NameRecord> records;
    Names expected;
  };
  // Records start with platform and name ID. Names are trimmed before they are compared, so " Fam
  // " adds nothing after "Fam", and IDs 2 and 5 are passed over. The odd Windows string is refused
  // by the table reader itself, since _decodeUtf16 alone would turn the same three bytes into "A".
  const std::vector<Case> cases = {
      {"Windows names 1, 4, 6, 16 in table order, distinct",
       {win(1, u"Fam"), win(2, u"Regular"), win(4, u"Fam Regular"), win(5, u"Version 1.0"), win(6, u"Fam-Regular"),
        win(16, u"Fam Typo"), win(1, u"Fam"), win(4, u" Fam  ")},
       {"Fam", "Fam Regular", "Fam-Regular", "Fam Typo"}},
      {"Macintosh names are Latin-1", {{1, 1, raw("Caf\xE9 Sans"), 0, 0}}, {"Caf\xC3\xA9 Sans"}},
      {"Macintosh names of odd length", {{1, 4, raw("Odd"), 0, 0}}, {"Odd"}},
      {"Unicode platform alone is ignored", {{0, 1, utf16be(u"Unicode Name"), 3, 0}}, {}},
      {"Unicode platform beside others", {{0, 1, utf16be(u"Unicode Name"), 3, 0}, win(1, u"Win")}, {"Win"}},
      {"odd Windows lengths are ignored",
       {{3, 1, Bytes{0x00, 0x41, 0x00}}, {3, 4, utf16be(u"Even")}},
       {"Even"}},
      {"other platforms are ignored", {{2, 1, raw("ISO")}, {7, 1, utf16be(u"Seven")}}, {}},
      {"blank and empty names are skipped", {win(1, u"   "), win(4, u""), win(6, u"\u0000\u0000"sv), win(16, u"Real")}, {"Real"}},
      {"Windows and Macintosh spellings mix in table order",
       {{1, 1, raw("Mac Fam"), 0, 0}, win(1, u"Win Fam"), {1, 4, raw("Win Fam"), 0, 0}},
       {"Mac Fam", "Win Fam"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectFonts::_readFamilyNames(fontWithNames(c.records)), c.expected) << c.what;

  // The name table need not come first, nor be the only table.
  Bytes later = sfnt({{"OS/2", Bytes(96, 1)}, {"cmap", Bytes(20, 2)}, {"name", nameTable({win(1, u"Later")})}});
  EXPECT_EQ(ProjectFonts::_readFamilyNames(later), Names{"Later"});
  // A font without a name table is no error: it gives an empty list.
  EXPECT_EQ(ProjectFonts::_readFamilyNames(sfnt({{"head", Bytes(54, 0)}, {"cmap", Bytes(8, 0)}})), Names{});
}

TEST(ProjectFontsNames, ShortFilesHaveNoNames) {
  Bytes full = fontWithNames({win(1, u"Fam")});
  // Shows that the sample has a readable name, so the empty results below come from the cut and
  // not from a bad sample.
  ASSERT_EQ(ProjectFonts::_readFamilyNames(full), std::vector<std::string>{"Fam"});
  // The sfnt header takes 12 bytes, so sizes 0 to 11 cannot hold a whole one. In the 0xFF buffers
  // of six bytes or more the table count reads as 0xFFFF, which must not lead to reads past the
  // end.
  for (size_t size = 0; size < 12; ++size) {
    EXPECT_TRUE(ProjectFonts::_readFamilyNames(Bytes(full.begin(), full.begin() + size)).empty()) << size;
    EXPECT_TRUE(ProjectFonts::_readFamilyNames(Bytes(size, 0xFF)).empty()) << size;
  }
}

TEST(ProjectFontsNames, OutOfRangeDataEndsTheSearchWithWhatWasFound) {
  using Names = std::vector<std::string>;

  // The directory claims more tables than the file holds; "name" is not among those present.
  Bytes directory = sfnt({{"head", Bytes(4, 0)}});
  // Byte 5 is the low half of the big-endian table count at offset 4, so the directory now
  // announces nine tables where one is present.
  directory[5] = 9;
  EXPECT_EQ(ProjectFonts::_readFamilyNames(directory), Names{});

  // The name table reaches past the end of the file.
  Bytes longTable = fontWithNames({win(1, u"Fam")});
  // The table is a 6-byte header, a 12-byte record and 6 bytes of text. Cutting four bytes leaves
  // the record whole but just two bytes of its string, and a shortened name must not come out.
  longTable.resize(longTable.size() - 4);
  EXPECT_EQ(ProjectFonts::_readFamilyNames(longTable), Names{});

  // A string past the end of the file is skipped; the records after it still count.
  Bytes farString = fontWithNames({win(1, u"Gone"), win(4, u"Kept")});
  {
    size_t nameOffset = 12 + 2 * 16 + 56;  // after the directory and the padded head table
    size_t firstRecord = nameOffset + 6;
    // A record is six 16-bit fields: platform, encoding, language, name ID, length and offset.
    // Byte 10 is therefore the high half of the string offset, and 0xFF there points at least
    // 65,280 bytes into the string area.
    farString[firstRecord + 10] = 0xFF;  // string offset 0xFF00
  }
  EXPECT_EQ(ProjectFonts::_readFamilyNames(farString), Names{"Kept"});

  // The table declares three records but the file ends inside the second one:
  // the first, whose string lies where the second record would be, is kept.
  Bytes cut;
  {
    Bytes table;
    put16(table, 0);
    put16(table, 3);   // count
    // The 6-byte header plus one 12-byte record makes 18, so the text begins exactly where the
    // second record should.
    put16(table, 18);  // strings right after the first record
    // In field order: platform 3, encoding 1, language 0x409, name ID 1, a length of 4 bytes and
    // string offset 0.
    for (uint32_t v : {3u, 1u, 0x409u, 1u, 4u, 0u}) put16(table, v);
    Bytes text = utf16be(u"AB");
    table.insert(table.end(), text.begin(), text.end());
    cut = sfnt({{"name", table}});
    // The table is 6 + 12 + 4 = 22 bytes long. With padding cut off, the file ends four bytes into
    // the second record, so that record cannot be read by way of filler bytes.
    cut.resize(12 + 16 + table.size());  // no padding after the table
  }
  EXPECT_EQ(ProjectFonts::_readFamilyNames(cut), Names{"AB"});

  // Every prefix and every damaged copy of a font is read without a fault.
  Bytes font = fontWithNames({win(1, u"Alpha"), {1, 4, raw("Beta"), 0, 0}, win(6, u"Gamma"), win(16, u"Delta")});
  const Names all = {"Alpha", "Beta", "Gamma", "Delta"};
  ASSERT_EQ(ProjectFonts::_readFamilyNames(font), all);
  // The upper bound is inclusive, so the last round reads the undamaged font. A cut may lose
  // names, but a name that is returned has to be one of the four in full; a shortened "Alph" would
  // fail.
  for (size_t size = 0; size <= font.size(); ++size) {
    for (const auto& name : ProjectFonts::_readFamilyNames(Bytes(font.begin(), font.begin() + size)))
      EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << size;
  }
  // The fixed seed makes each run damage the same bytes, so a failure can be reproduced.
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = font;
    // Up to four bytes change per round, as one position can be hit twice. The returned names are
    // not compared, because damage inside a string may well give a different but readable name.
    for (int k = 0; k < 4; ++k) damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
    (void)ProjectFonts::_readFamilyNames(damaged);
  }
}

// ---------------------------------------------------------------- built-in fonts

TEST_F(ProjectFontsLoad, BuiltInFamiliesAreDrawnWithTheirAssets) {
  runTask(ProjectFonts::ensureBundled());  // a second call does nothing
  runTask(ProjectFonts::finishLoading());

  const Bytes regular = asset("TAHOMA.TTF");
  const Bytes bold = asset("TAHOMABD.TTF");
  // The order counts here: the regular file comes first, then the bold one.
  EXPECT_EQ(registeredDigests("Tahoma"), digestsOf(regular, bold));
  EXPECT_EQ(drawnWith(resolved("tahoma")), digestsOf(regular));
  // Resolving "Tahoma Bold" gives just the family, without a weight. The bold file is reached
  // because the drawing asks for bold separately.
  EXPECT_EQ(drawnWith(resolved("Tahoma Bold"), "Hamburgefonstiv", PANGO_WEIGHT_BOLD), digestsOf(bold));
  // What is registered is a copy in the font cache, not the asset itself, which is why the checks
  // above compare digests and not paths.
  for (const auto& path : registeredFiles("Tahoma"))
    EXPECT_TRUE(paths::isInside(path, font_registration::cacheFolder())) << path;

  const std::vector<std::pair<std::string, std::string>> icons = {
      {"Crestron AV", "CRESTRON AV.TTF"}, {"FontAwesome", "fontawesome.ttf"}, {"pictonic", "pictonic.ttf"},
      {"themify", "themify.ttf"},         {"dripicons-v2", "dripicons-v2.ttf"},
  };
  // Each icon family has a single file, so one digest is the whole expected list.
  for (const auto& [family, file] : icons) EXPECT_EQ(registeredDigests(family), digestsOf(asset(file))) << family;

  // Debian installs FontAwesome too; the player's own copy is the one used.
  EXPECT_EQ(drawnWith(resolved("fa"), "\xEF\x80\x80"), digestsOf(asset("fontawesome.ttf")));
}

// ---------------------------------------------------------------- project fonts

TEST_F(ProjectFontsLoad, ProjectFontsNamedLikeABuiltInFamilyAreDropped) {
  // One matching name is enough to drop the font, whether it stands in a Windows or a Macintosh
  // record and whichever of the IDs 1, 4 and 16 holds it. Case and outer blanks do not hide it: "
  // tahoma " counts as "Tahoma".
  const std::vector<std::vector<NameRecord>> impostors = {
      {win(1, u"Tahoma")},
      {win(1, u"TAHOMA"), win(4, u"Qen Impostor One")},
      {win(1, u"Qen Impostor Two"), win(16, u" tahoma ")},
      {{1, 1, raw("tAhOmA"), 0, 0}, win(6, u"QenImpostorThree")},
      {win(1, u"Qen Impostor Four"), win(4, u"fontawesome")},
  };
  for (const auto& records : impostors) runTask(ProjectFonts::_ingestBytes(fontWithNames(records)));

  // These fonts hold names but no usable glyphs. Had one been queued instead of dropped, finishing
  // would log a "FontLoader(" line for it, so a log without that text shows the drop came before
  // registration.
  qen::testing::captureStderr();
  runTask(ProjectFonts::finishLoading());
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(log.find("FontLoader("), std::string::npos) << "a dropped font must not be pending: " << log;

  for (const char* name : {"Qen Impostor One", "Qen Impostor Two", "QenImpostorThree", "Qen Impostor Four"}) {
    // Getting the name back unchanged means it is unknown: the harmless names of a dropped font
    // must go together with the clashing one.
    EXPECT_EQ(resolved(name), name);
    EXPECT_TRUE(registeredFiles(name).empty()) << name;
  }
  EXPECT_EQ(registeredDigests("Tahoma"), digestsOf(asset("TAHOMA.TTF"), asset("TAHOMABD.TTF")));
  EXPECT_EQ(drawnWith(resolved("TAHOMA")), digestsOf(asset("TAHOMA.TTF")));
}

TEST_F(ProjectFontsLoad, NamelessFontsGetAGeneratedFamily) {
  // Too short to be a font: recorded under the generated name, refused by
  // fontconfig, and never stored in the font cache. A good family registered
  // in the same flush is not held up by them.
  auto cache = std::make_unique<PrivateFontCache>();
  // All three sizes are below the 12-byte header, so no name can be read, and the generated family
  // is "qen_font_" plus the byte count. It is looked up like other spellings, with blanks and case
  // ignored.
  for (size_t size : {0, 5, 11}) {
    runTask(ProjectFonts::_ingestBytes(Bytes(size, 0x41)));
    std::string family = "qen_font_" + std::to_string(size);
    EXPECT_EQ(resolved(" QEN_FONT_" + std::to_string(size) + " "), family);
  }
  const Bytes good = systemFont("DejaVuSansMono.ttf");
  // The family passed in takes the place of the names inside the file, so this system font is
  // registered under a name nothing else uses.
  runTask(ProjectFonts::_ingestBytes(good, std::string("Qen Flushed Beside Them")));
  qen::testing::captureStderr();
  runTask(ProjectFonts::finishLoading());
  std::string log = qen::testing::capturedStderr();
  for (const char* family : {"qen_font_0", "qen_font_5", "qen_font_11"}) {
    EXPECT_NE(log.find(std::string("[qen-r] FontLoader(") + family + "): "), std::string::npos) << log;
    EXPECT_TRUE(registeredFiles(family).empty()) << family;
  }
  EXPECT_EQ(log.find("FontLoader(Qen Flushed Beside Them)"), std::string::npos) << log;
  EXPECT_EQ(registeredDigests("Qen Flushed Beside Them"), digestsOf(good));
  // Just the good font was stored; the three refused ones left no file in the cache.
  EXPECT_EQ(cache->files().size(), 1u);
  // Released before the second half, so that the count above covers the first flush and the
  // project below is loaded without the private cache.
  cache.reset();

  // A real font without a name table is drawn under its generated name.
  Bytes font = withoutNameTable(systemFont("DejaVuSansMono.ttf"));
  EXPECT_TRUE(ProjectFonts::_readFamilyNames(font).empty());
  writeFile(folder + "/fonts/nameless.ttf", font);
  openProject(folder);
  // The number in the name is the font's length in bytes, taken after the name table was removed.
  std::string family = "qen_font_" + std::to_string(font.size());
  EXPECT_EQ(resolved(family), family);
  EXPECT_EQ(registeredDigests(family), digestsOf(font));
  EXPECT_EQ(drawnWith(family), digestsOf(font));
}

TEST_F(ProjectFontsLoad, BuiltInAliasesWinOverProjectSpellings) {
  // The project font bears exactly the text of a built-in alias. It is kept, because "FontAwesome
  // 5" is an alias and not a built-in family name, but the alias goes on leading to "FontAwesome".
  Bytes font = renamed(systemFont("DejaVuSerif.ttf"), u"FontAwesome 5");
  writeFile(folder + "/fonts/fa5.ttf", font);
  openProject(folder);

  EXPECT_EQ(resolved("fontawesome 5"), "FontAwesome");
  EXPECT_EQ(resolved("FontAwesome 5"), "FontAwesome");
  // The project font can still be reached through a spelling that no built-in alias claims, or by
  // using its exact family name for drawing, as below.
  EXPECT_EQ(resolved("FontAwesome5-Regular"), "FontAwesome 5");  // the file's own other spelling
  EXPECT_EQ(registeredDigests("FontAwesome 5"), digestsOf(font));
  EXPECT_EQ(drawnWith("FontAwesome 5"), digestsOf(font));
  EXPECT_EQ(registeredDigests("FontAwesome"), digestsOf(asset("fontawesome.ttf")));
}

TEST_F(ProjectFontsLoad, FontsFolderFilesOfOneFamilyBecomeFaces) {
  Bytes regular = renamed(systemFont("DejaVuSans.ttf"), u"Qen Two Face");
  Bytes bold = renamed(systemFont("DejaVuSans-Bold.ttf"), u"Qen Two Face", u"Bold");
  Bytes nested = renamed(systemFont("DejaVuSerif.ttf"), u"Qen Nested Face");
  writeFile(folder + "/fonts/a-regular.ttf", regular);
  // The upper-case extension checks that file endings are matched without regard to case.
  writeFile(folder + "/fonts/B-BOLD.TTF", bold);
  writeFile(folder + "/fonts/notes.txt", raw("not a font"));
  writeFile(folder + "/fonts/sub/nested.ttf", nested);
  // A folder with a font's extension has to be passed over without a log line, just like the text
  // file.
  g_mkdir_with_parents((folder + "/fonts/folder.otf").c_str(), 0700);

  qen::testing::captureStderr();
  openProject(folder);
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(log.find("[qen-r] "), std::string::npos) << log;

  auto faces = registeredDigests("Qen Two Face");
  ASSERT_EQ(faces.size(), 2u);
  // The order in which the two faces are registered is left open, so either one is accepted.
  EXPECT_TRUE((faces == digestsOf(regular, bold)) || (faces == digestsOf(bold, regular)));
  // Full names and hyphenated spellings from the files lead to the common family; the weight then
  // chooses the face when drawing.
  EXPECT_EQ(resolved("qen two face bold"), "Qen Two Face");
  EXPECT_EQ(resolved("QenTwoFace-Regular"), "Qen Two Face");
  EXPECT_EQ(drawnWith("Qen Two Face"), digestsOf(regular));
  EXPECT_EQ(drawnWith("Qen Two Face", "Hamburgefonstiv", PANGO_WEIGHT_BOLD), digestsOf(bold));
  EXPECT_TRUE(registeredFiles("Qen Nested Face").empty()) << "sub-folders are not searched";
  EXPECT_EQ(resolved("qen nested face"), "qen nested face");
}

TEST_F(ProjectFontsLoad, DocumentFontsFallBackToTheProjectFolder) {
  Bytes moved = renamed(systemFont("DejaVuSerif-Bold.ttf"), u"Qen Moved Font");
  Bytes relative = renamed(systemFont("DejaVuSansMono-Bold.ttf"), u"Qen Relative Font");
  Bytes absolute = renamed(systemFont("DejaVuSansMono-Oblique.ttf"), u"Qen Absolute Font");
  // This file lies at the project root while the document names it "/old/machine/Fonts/x.ttf".
  // That path does not exist here, so it is found by its last part, "x.ttf", inside the project
  // folder.
  writeFile(folder + "/x.ttf", moved);
  writeFile(folder + "/res/y.ttf", relative);
  writeFile(folder + "/elsewhere/z.ttf", absolute);

  qen::testing::captureStderr();
  // The list mixes the usable forms with entries to be skipped: a missing file, a blank text, a
  // null and a number. " res/y.ttf " is trimmed and taken relative to the project, and the last
  // path that exists is used as it stands.
  openProject(folder, Json::array({"/old/machine/Fonts/x.ttf", "/old/machine/Fonts/missing.ttf", "   ", " res/y.ttf ",
                                   folder + "/elsewhere/z.ttf", "gone.ttf", nullptr, 17}));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(log.find("[qen-r] "), std::string::npos) << "missing fonts are skipped silently: " << log;

  EXPECT_EQ(resolved("qen moved font"), "Qen Moved Font");
  EXPECT_EQ(drawnWith("Qen Moved Font"), digestsOf(moved));
  EXPECT_EQ(drawnWith(resolved("QEN RELATIVE FONT")), digestsOf(relative));
  EXPECT_EQ(drawnWith(resolved("qen absolute font")), digestsOf(absolute));
}

TEST_F(ProjectFontsLoad, DocumentWithoutProjectFolderUsesPathsAsWritten) {
  Bytes font = renamed(systemFont("DejaVuSans-Oblique.ttf"), u"Qen Plain Path");
  writeFile(folder + "/p.ttf", font);
  // Without a project folder in the document there is nothing to fall back to, so just the full
  // path of an existing file yields a font.
  runTask(ProjectFonts::loadProjectFonts(Json{{"fonts", {folder + "/p.ttf", "p.ttf", "/nowhere/p.ttf"}}}));
  // A "fonts" value that is no list, a document that is no object, an empty workspace and an
  // absent folder must all pass without an exception, since runTask would carry it into the test.
  runTask(ProjectFonts::loadProjectFonts(Json{{"fonts", "not a list"}}));
  runTask(ProjectFonts::loadProjectFonts(Json::array()));
  runTask(ProjectFonts::loadWorkspace(""));
  runTask(ProjectFonts::loadWorkspace(folder + "/no such folder"));
  runTask(ProjectFonts::finishLoading());
  EXPECT_EQ(registeredDigests("Qen Plain Path"), digestsOf(font));
}

TEST_F(ProjectFontsLoad, OpeningAnotherProjectForgetsTheFirstOnesFonts) {
  const std::string a = folder + "/a", b = folder + "/b";
  // Name 1 is the family that gets registered; the added name 16 is one more spelling that leads
  // to it, so "qen typo a" gives "Qen Project A".
  Bytes fontA = renamed(systemFont("DejaVuSans.ttf"), u"Qen Project A", u"Regular", {win(16, u"Qen Typo A")});
  Bytes fontB = renamed(systemFont("DejaVuSerif.ttf"), u"Qen Project B", u"Regular", {win(16, u"Qen Typo B")});
  writeFile(a + "/fonts/a.ttf", fontA);
  writeFile(b + "/fonts/b.ttf", fontB);

  openProject(a);
  EXPECT_EQ(resolved("qen typo a"), "Qen Project A");
  EXPECT_EQ(resolved("qen typo b"), "qen typo b");

  openProject(b);
  // Spellings of the first project are gone after the second one opens, those read from its other
  // name records included, while built-in aliases such as "fa" outlast the change.
  EXPECT_EQ(resolved("qen typo a"), "qen typo a");
  EXPECT_EQ(resolved("Qen Project A Regular"), "Qen Project A Regular");
  EXPECT_EQ(resolved("qen typo b"), "Qen Project B");
  EXPECT_EQ(resolved("fa"), "FontAwesome");
  EXPECT_EQ(drawnWith(resolved("qen typo b")), digestsOf(fontB));
}

TEST_F(ProjectFontsLoad, ALaterProjectsFamilyOfTheSameNameWins) {
  const std::string a = folder + "/a", b = folder + "/b";
  Bytes first = renamed(systemFont("DejaVuSans.ttf"), u"Qen Same Name");
  Bytes second = renamed(systemFont("DejaVuSerif.ttf"), u"Qen Same Name");
  writeFile(a + "/fonts/same.ttf", first);
  writeFile(b + "/fonts/same.ttf", second);

  openProject(a);
  EXPECT_EQ(drawnWith("Qen Same Name"), digestsOf(first));
  openProject(b);
  // The second project's file replaces the first one under the shared name; a list with both
  // digests would mean the old face was still registered.
  EXPECT_EQ(registeredDigests("Qen Same Name"), digestsOf(second));
  EXPECT_EQ(drawnWith("Qen Same Name"), digestsOf(second));
}

// Within one project the first file of a finished family wins, the reverse of what happens across
// projects. No project is opened between the two rounds, so the second font finds the family taken
// and is left out.
TEST_F(ProjectFontsLoad, AFamilyRegisteredInThisProjectIsNotRegisteredTwice) {
  Bytes first = renamed(systemFont("DejaVuSans.ttf"), u"Qen Once");
  Bytes second = renamed(systemFont("DejaVuSerif.ttf"), u"Qen Once");
  runTask(ProjectFonts::_ingestBytes(first));
  runTask(ProjectFonts::finishLoading());
  runTask(ProjectFonts::_ingestBytes(second));
  runTask(ProjectFonts::finishLoading());
  EXPECT_EQ(registeredDigests("Qen Once"), digestsOf(first));
}

TEST_F(ProjectFontsLoad, ARegisteredFamilyDrawsDifferentPixelsThanTheFallback) {
  Bytes font = renamed(systemFont("DejaVuSerif-Bold.ttf"), u"Qen Pixel Proof");
  writeFile(folder + "/fonts/proof.ttf", font);

  openProject(folder);
  // A family nobody registers is drawn with fontconfig's fallback.
  Drawing before("Qen Never Registered", "Hamburgefonstiv", PANGO_WEIGHT_NORMAL);
  std::vector<unsigned char> fallback = before.pixels();
  Drawing after("Qen Pixel Proof", "Hamburgefonstiv", PANGO_WEIGHT_NORMAL);
  std::vector<unsigned char> registered = after.pixels();

  // Both drawings need ink first: a blank picture would differ from the other one and let the
  // comparison below pass without proving anything.
  EXPECT_TRUE(hasInk(fallback));
  EXPECT_TRUE(hasInk(registered));
  EXPECT_NE(registered, fallback);
  // A single file means that no glyph of the text was borrowed from a fallback font.
  ASSERT_EQ(after.files().size(), 1u);
  EXPECT_EQ(digest(readFile(after.files().front())), digest(font));
  EXPECT_TRUE(paths::isInside(after.files().front(), font_registration::cacheFolder()));
}

TEST_F(ProjectFontsLoad, UnreadableFontsAreLoggedAndSkipped) {
  Bytes good = renamed(systemFont("DejaVuSansCondensed.ttf"), u"Qen Good Neighbour");
  // The name table can be read but there is no real font behind it, so readable names alone must
  // not be enough to register a family or keep its spellings.
  Bytes broken = fontWithNames({win(1, u"Qen Broken Font")});
  writeFile(folder + "/fonts/good.ttf", good);
  writeFile(folder + "/fonts/broken.ttf", broken);

  qen::testing::captureStderr();
  openProject(folder);
  std::string log = qen::testing::capturedStderr();
  // The message carries the full path and the line ends right after it. The sound font in the same
  // folder still has to load.
  EXPECT_NE(log.find("[qen-r] not a font, skipped: " + folder + "/fonts/broken.ttf\n"), std::string::npos) << log;
  EXPECT_TRUE(registeredFiles("Qen Broken Font").empty());
  EXPECT_EQ(resolved("qen broken font"), "qen broken font") << "a file that is no font leaves no spelling behind";
  EXPECT_EQ(registeredDigests("Qen Good Neighbour"), digestsOf(good));
}
