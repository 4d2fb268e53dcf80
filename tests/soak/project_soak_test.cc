// Projects opened again and again through the player's own load path: a
// hundred different ones in a row, and a shown bundle replaced on disk.

#include <gtest/gtest.h>
#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/paths.h"
#include "emulator/scene/emulator_image_cache.h"
#include "services/fonts/font_cache.h"
#include "services/fonts/project_fonts.h"
#include "services/project/project_loader.h"
#include "services/project/project_opening.h"
#include "soak/soak_support.h"
#include "support/canvas_harness.h"
#include "support/font_samples.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using namespace qen::testing;

namespace {

// A 64 x 48 PNG of one colour.
std::string pngOf(const TempDir& scratch, int r, int g, int b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string path = scratch / "pic.png";
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return readFile(path);
}

// Ten fonts in turn (more than the font cache keeps, so it is pruned all the
// time): Pango and cairo keep caches of their own by family name and by font
// file (up to 256 entries each), which a hundred distinct fonts would fill
// for reasons that are not the player's.
constexpr int kFamilies = 10;
std::string familyOf(int n) { return "Soak Face " + std::to_string(n % kFamilies); }

// Project `n`: a picture of its own colour over the left half, a label in
// its own font on the right.
std::string bundleBytes(const TempDir& scratch, int n, const font_samples::Bytes& baseFont) {
  int r = (n * 37) % 256, g = (n * 91) % 256, b = (n * 53) % 256;
  Json elements = Json::array({box("pic", 0, 0, 100, 100, "#000000", {{"image", "images/pic.png"}}),
                               box("label", 100, 0, 100, 100, "#ffffff",
                                   {{"text", "Soak " + std::to_string(n)},
                                    {"font-family", familyOf(n)},
                                    {"text-color", "#000000"},
                                    {"font-size", "20px"}})});
  Json document = pageDocument(elements);
  document["fonts"] = Json::array({"fonts/face.ttf"});
  std::u16string family;
  for (char c : familyOf(n)) family += static_cast<char16_t>(c);
  auto font = font_samples::renamed(baseFont, family);
  return zipBytes(scratch / "zip", {{"project.json", document.dump()},
                                    {"images/pic.png", pngOf(scratch, r, g, b)},
                                    {"fonts/face.ttf", std::string(font.begin(), font.end())}});
}

Rgb colourOf(int n) { return Rgb{(n * 37) % 256, (n * 91) % 256, (n * 53) % 256}; }

// Opens a project file the way the player does: a fresh picture cache, the
// loader, the fonts of the project.
Json open(const std::string& path) {
  EmulatorImageCache::instance().clear();
  return runTask(ProjectOpening::loadWithFonts(path, nullptr), 60000);
}

uint64_t folderBytes(const std::string& folder) {
  uint64_t total = 0;
  for (const auto& name : namesIn(folder)) {
    GStatBuf st;
    if (g_stat((folder + "/" + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

class ProjectSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QEN_R_FONT_CACHE_DIR", temp / "font-cache").set("QEN_R_FONT_CACHE_MAX_BYTES", "2000000");
    runTask(ProjectFonts::ensureBundled(), 60000);
    bundledFontBytes = folderBytes(temp / "font-cache");
  }
  uint64_t bundledFontBytes = 0;
  TempDir temp;
  ScopedEnv env;
  font_samples::Bytes baseFont = font_samples::systemFont("DejaVuSans-ExtraLight.ttf");
};

// A hundred different projects in a row, each shown: memory flat at the end,
// no extraction folders beyond one per bundle file, font and picture caches
// within their bounds, and the fonts of earlier projects forgotten.
TEST_F(ProjectSoak, HundredDifferentProjectsInARow) {
  std::string projects = temp / "projects";
  g_mkdir_with_parents(projects.c_str(), 0755);
  size_t warm = 0;
  constexpr int kProjects = 100, kFiles = 5;
  for (int n = 0; n < kProjects; ++n) {
    std::string path = projects + "/p" + std::to_string(n % kFiles) + ".vesk";
    {
      std::string bytes = bundleBytes(temp, n, baseFont);
      std::string staged = path + ".new";
      g_file_set_contents(staged.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
      ASSERT_EQ(g_rename(staged.c_str(), path.c_str()), 0);
    }
    {
      CanvasHarness shown(open(path));
      shown.render();
      ASSERT_EQ(shown.pixel(50, 50), colourOf(n)) << "project " << n;
      ASSERT_EQ(ProjectFonts::resolveFamily(familyOf(n)), familyOf(n)) << "project " << n;
    }
    ProjectLoader::waitForCleanup();
    if (n == 19) warm = settledAllocatedBytes();
  }
  size_t end = settledAllocatedBytes();
  std::printf("allocated after 20 projects %zu, after %d %zu\n", warm, kProjects, end);
  EXPECT_LT(end, warm + 2 * kMiB) << "grew by " << (end - warm) << " bytes";

  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    expected.push_back("p" + std::to_string(i) + ".vesk");
    expected.push_back("p" + std::to_string(i) + "_workspace");
  }
  std::sort(expected.begin(), expected.end());
  for (int i = 0; i < kFiles; ++i) expected.push_back(".p" + std::to_string(i) + "_workspace.lock");
  for (int i = 0; i < kFiles; ++i) expected.push_back(".p" + std::to_string(i) + "_workspace.v");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(projects), expected) << "one workspace (its link, versions and lock) per bundle file, nothing else";
  // The font cache is pruned to its size (the player's own fonts stay), and
  // fontconfig forgets the pruned files.
  uint64_t fontBytes = folderBytes(temp / "font-cache");
  EXPECT_LE(fontBytes, bundledFontBytes + 2000000u + 2 * baseFont.size());
  size_t registered = 0;
  for (int f = 0; f < kFamilies; ++f) registered += font_samples::registeredFiles(familyOf(f)).size();
  EXPECT_LE(registered, namesIn(temp / "font-cache").size());
  EXPECT_LE(EmulatorImageCache::instance().bytes(), EmulatorImageCache::limitBytes);
  EXPECT_LE(EmulatorImageCache::instance().count(), 2u);
}

enum class Replace { inPlace, renameOver };

class ShownBundleReplaced : public ProjectSoak, public ::testing::WithParamInterface<Replace> {};

// The bundle on disk replaced while it is shown, then opened again, many
// times: what is shown stays drawable and right until the new one replaces
// it, and the new one shows the new content.
TEST_P(ShownBundleReplaced, ShownProjectStaysValid) {
  std::string path = temp / "hall.vesk";
  {
    std::string bytes = bundleBytes(temp, 0, baseFont);
    g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  }
  auto shown = std::make_unique<CanvasHarness>(open(path));
  shown->render();
  ASSERT_EQ(shown->pixel(50, 50), colourOf(0));
  for (int n = 1; n <= 20; ++n) {
    std::string bytes = bundleBytes(temp, n, baseFont);
    if (GetParam() == Replace::inPlace) {
      FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      ASSERT_EQ(::ftruncate(fileno(f), static_cast<off_t>(bytes.size())), 0);
      std::fclose(f);
    } else {
      std::string staged = temp / "staged.vesk";
      g_file_set_contents(staged.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
      ASSERT_EQ(g_rename(staged.c_str(), path.c_str()), 0);
    }
    // Still shown while the new one loads, and after its workspace replaced the old.
    shown->canvas.renderProject();
    shown->render();
    EXPECT_EQ(shown->pixel(50, 50), colourOf(n - 1)) << "round " << n;
    Json next = open(path);
    ProjectLoader::waitForCleanup();
    // Drawn again from scratch: the old picture, or the new one where the
    // replaced workspace now holds it; never a broken one.
    shown->canvas.renderProject();
    shown->render();
    Rgb after = shown->pixel(50, 50);
    EXPECT_TRUE(after == colourOf(n - 1) || after == colourOf(n)) << "round " << n << ": " << after;
    shown = std::make_unique<CanvasHarness>(std::move(next));
    shown->render();
    ASSERT_EQ(shown->pixel(50, 50), colourOf(n)) << "round " << n;
  }
  shown.reset();
  ProjectLoader::waitForCleanup();
  for (const auto& name : namesIn(temp.path()))
    EXPECT_TRUE(name == "hall.vesk" || name == "hall_workspace" || name == ".hall_workspace.lock" ||
                name == ".hall_workspace.v" ||
                name == "font-cache" || name == "zip" || name == "pic.png" || name == "staged.vesk")
        << "left over: " << name;
}

INSTANTIATE_TEST_SUITE_P(Ways, ShownBundleReplaced, ::testing::Values(Replace::inPlace, Replace::renameOver),
                         [](const auto& info) { return info.param == Replace::inPlace ? "InPlace" : "RenameOver"; });

}  // namespace
