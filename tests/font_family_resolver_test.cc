/*
 * Checks that element styles and icons turn the spellings of a font family into the name the open
 * project's fonts give it, and that these spellings end with the project. A second test reads
 * source files as text and collects include lines that point from the lower folders to higher
 * ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/scene/element_style.h"
#include "emulator/scene/font_family_resolver.h"
#include "emulator/scene/icon_symbol.h"
#include "services/fonts/project_fonts.h"
#include "support/font_samples.h"
#include "support/main_loop.h"

using namespace qen;
using namespace qen::font_samples;

namespace {

std::string styleFamily(const std::string& name) {
  return ElementStyle(Json{{"font-family", name}}, "").fontFamily();
}
std::string iconFamily(const std::string& name) {
  return IconSymbol::fontFamily(Json{{"icon-font-family", name}}).value_or("<none>");
}

// The emulator reads the spellings that the fonts service fills in, and
// forgets a project's spellings with the project.
TEST(FontFamilyResolver, StylesAndIconsFollowTheFontsOfTheOpenProject) {
  runTask(ProjectFonts::prepareForProjectLoad());
  runTask(ProjectFonts::_ingestBytes(fontWithNames({win(1, u"Qen Panel Sans"), win(16, u"Qen Typo Panel")})));

  // The font's other name in lower case, its first name padded and in capitals, and the exact name
  // must all give the first name.
  for (const char* name : {"qen typo panel", " QEN PANEL SANS ", "Qen Panel Sans"}) {
    EXPECT_EQ(styleFamily(name), "Qen Panel Sans") << name;
    EXPECT_EQ(iconFamily(name), "Qen Panel Sans") << name;
    EXPECT_EQ(FontFamilyResolver::resolve(name), ProjectFonts::resolveFamily(name)) << name;
  }
  EXPECT_EQ(styleFamily("fa"), "FontAwesome");
  EXPECT_EQ(iconFamily("Font Awesome"), "FontAwesome");
  EXPECT_EQ(styleFamily(""), "Arial") << "a style without a family";

  // A second load that brings in no font: the project's spelling now passes through unchanged,
  // while the built-in "fa" still resolves.
  runTask(ProjectFonts::prepareForProjectLoad());
  runTask(ProjectFonts::finishLoading());
  EXPECT_EQ(styleFamily("qen typo panel"), "qen typo panel");
  EXPECT_EQ(iconFamily("fa"), "FontAwesome");
}

// Calls go down the floors: the core and the emulator include nothing of the
// floors above them.
TEST(FontFamilyResolver, CoreAndEmulatorIncludeNothingFromHigherFloors) {
  const std::filesystem::path player = std::filesystem::path(QEN_TEST_DATA_DIR).parent_path().parent_path() / "player";
  ASSERT_TRUE(std::filesystem::is_directory(player / "emulator")) << player;
  std::vector<std::string> upward;
  for (const char* floor : {"core", "emulator"}) {
    for (const auto& entry : std::filesystem::directory_iterator(player / floor)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        // The opening quote is part of each pattern, so a path has to begin with the folder:
        // "emulator/services/x.h" would not match.
        for (const char* higher : {"\"services/", "\"screens/", "\"widgets/", "\"app.h", "\"player_main.h"})
          if (line.starts_with("#include") && line.find(higher) != std::string::npos)
            upward.push_back(entry.path().filename().string() + ": " + line);
      }
    }
  }
  EXPECT_EQ(upward, std::vector<std::string>{});
}

}  // namespace
