/*
 * Opens projects whose fonts are unusable or too large and checks the log, the private font cache
 * and what fontconfig knows afterwards. Each run places the files first, then opens the project
 * with the log captured, then looks up families by name. The fonts are renamed copies of system
 * fonts, so a family found under such a name comes from the project and not from the machine.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <functional>
#include <string>
#include <vector>

#include "services/fonts/project_fonts.h"
#include "support/font_samples.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"

using namespace qen;
using namespace qen::font_samples;

namespace {

// What a project names as a font and what the file holds.
struct NotAFontCase {
  const char* what;
  // Writes the file below `root` (the project is root/project) and gives its
  // path; `fonts` receives what the document lists.
  std::function<std::string(const std::string& root, Json& fonts)> place;
};

// GoogleTest finds this by its name and prints the case's description in messages instead of the
// raw bytes of the struct.
void PrintTo(const NotAFontCase& c, std::ostream* os) { *os << c.what; }

const std::string kSecret = "user=admin\npassword=hunter2\n";

// Joins the project helpers of FontProjectTest with the parameter access that TEST_P needs.
class ProjectFontFiles : public FontProjectTest, public ::testing::WithParamInterface<NotAFontCase> {};

// Every file a project names that is no font is skipped with one line naming
// it: nothing of it reaches the font cache or fontconfig, and the project's
// real fonts register as before.
TEST_P(ProjectFontFiles, FilesThatAreNoFontsAreNeitherCopiedNorRegistered) {
  PrivateFontCache cache;
  const std::string project = folder + "/project";
  // A good font beside each bad file, to show that skipping one does not stop the rest.
  Bytes real = renamed(systemFont("DejaVuSans.ttf"), u"Qen Real Neighbour");
  writeFile(project + "/fonts/real.ttf", real);
  Json fonts = Json::array();
  // Has to run before the project opens: it writes the file and fills the list handed to
  // openProject.
  const std::string path = GetParam().place(folder, fonts);
  const Bytes content = readFile(path);
  ASSERT_FALSE(content.empty());

  qen::testing::captureStderr();
  openProject(project, fonts);
  std::string log = qen::testing::capturedStderr();

  // Compares the whole log, so a second line about the same file, or one about the real font,
  // fails the test too.
  EXPECT_EQ(log, "[qen-r] not a font, skipped: " + path + "\n");
  EXPECT_TRUE(registeredFiles("qen_font_" + std::to_string(content.size())).empty());
  EXPECT_TRUE(registeredFiles("Qen Fake Family").empty());
  // An unknown family resolves to the name that was asked for, so this shows that no font took it
  // over.
  EXPECT_EQ(resolved("qen fake family"), "qen fake family");
  // The cache holds the real font and nothing else.
  ASSERT_EQ(cache.files().size(), 1u);
  // The cached file may have another name, so the contents are compared by digest.
  EXPECT_EQ(digest(readFile(cache.files().front())), digest(real));
  EXPECT_EQ(registeredDigests("Qen Real Neighbour"), digestsOf(real));
  EXPECT_EQ(drawnWith("Qen Real Neighbour"), digestsOf(real));
}

INSTANTIATE_TEST_SUITE_P(
    Named, ProjectFontFiles,
    ::testing::Values(
        NotAFontCase{"a private text file outside the project, by absolute path",
                     [](const std::string& root, Json& fonts) {
                       std::string path = root + "/outside/credentials.txt";
                       writeFile(path, raw(kSecret));
                       g_chmod(path.c_str(), 0600);
                       fonts.push_back(path);
                       return path;
                     }},
        NotAFontCase{"a text file outside the project, relative with \"..\"",
                     [](const std::string& root, Json& fonts) {
                       std::string path = root + "/outside/notes.ttf";
                       writeFile(path, raw(kSecret));
                       fonts.push_back("../outside/notes.ttf");
                       // The path is left unresolved, because the log is expected to show the
                       // project folder and the listed entry joined as they stand.
                       return root + "/project/../outside/notes.ttf";
                     }},
        NotAFontCase{"a text file with a font's name in the fonts folder",
                     [](const std::string& root, Json&) {
                       // Not added to the document's list: files in the project's fonts folder are
                       // picked up without it.
                       std::string path = root + "/project/fonts/readme.ttf";
                       writeFile(path, raw(kSecret));
                       return path;
                     }},
        NotAFontCase{"a name table without glyphs, listed by the document",
                     [](const std::string& root, Json& fonts) {
                       std::string path = root + "/project/res/fake.otf";
                       // Carries a readable family name, so a check that looked at names alone
                       // would accept it.
                       writeFile(path, fontWithNames({win(1, u"Qen Fake Family")}));
                       fonts.push_back("res/fake.otf");
                       return path;
                     }},
        NotAFontCase{"the first bytes of a real font",
                     [](const std::string& root, Json& fonts) {
                       Bytes font = renamed(systemFont("DejaVuSerif.ttf"), u"Qen Fake Family");
                       // The header of a real font survives the cut but the tables it points to do
                       // not, so looking at the first bytes is not enough.
                       font.resize(300);
                       std::string path = root + "/project/fonts/cut.ttf";
                       writeFile(path, font);
                       return path;
                     }}));

class ProjectFontSizes : public FontProjectTest {};

TEST_F(ProjectFontSizes, FontFilesAboveTheSizeLimitAreRefused) {
  // 4096 bytes is below the size of both fonts, which are otherwise valid, so the size alone
  // decides.
  PrivateFontCache cache(PrivateFontCache::Settings{{"QEN_R_MAX_FONT_FILE_BYTES", "4096"}});
  Bytes big = renamed(systemFont("DejaVuSansMono.ttf"), u"Qen Too Big");
  Bytes listed = renamed(systemFont("DejaVuSerif.ttf"), u"Qen Listed Too Big");
  writeFile(folder + "/fonts/big.ttf", big);
  writeFile(folder + "/res/listed.ttf", listed);

  qen::testing::captureStderr();
  openProject(folder, Json::array({"res/listed.ttf"}));
  std::string log = qen::testing::capturedStderr();
  // The two ways in report differently: a file from the fonts folder as a failed load, a listed
  // one as a project font. Both name the limit.
  EXPECT_NE(log.find("[qen-r] font load failed " + folder + "/fonts/big.ttf: larger than 4096 bytes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[qen-r] project font " + folder + "/res/listed.ttf: larger than 4096 bytes"), std::string::npos)
      << log;
  EXPECT_TRUE(registeredFiles("Qen Too Big").empty());
  EXPECT_TRUE(registeredFiles("Qen Listed Too Big").empty());
  EXPECT_TRUE(cache.files().empty());

  // Within the limit the same files register.
  g_setenv("QEN_R_MAX_FONT_FILE_BYTES", std::to_string(big.size() + listed.size()).c_str(), TRUE);
  // The limit is now the sum of both sizes, so each file fits. Opening the same folder again shows
  // that the limit is read anew and an earlier refusal is not remembered.
  openProject(folder, Json::array({"res/listed.ttf"}));
  EXPECT_EQ(registeredDigests("Qen Too Big"), digestsOf(big));
  EXPECT_EQ(registeredDigests("Qen Listed Too Big"), digestsOf(listed));
}

}  // namespace
