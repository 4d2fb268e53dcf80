// A bundle that fails to load never touches the workspace that is already
// there: it is replaced only by a bundle that unpacked whole and whose
// document decoded and passed its checks.

#include <gtest/gtest.h>
#include <glib.h>

#include <functional>
#include <map>
#include <string>

#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/workspace_layout.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::TempDir;
using qen::testing::writeEmptyZip;
using qen::testing::writeZip;
using qen::testing::ZipItem;

namespace {

// Every file below `root` by relative path, with its bytes.
void snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  // A folder that can't be opened adds nothing, so a missing workspace yields an empty map instead
  // of an error.
  if (!d) return;
  while (const char* name = g_dir_read_name(d)) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string child = root + "/" + childRel;
    if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR)) {
      // Folders get a key ending in a slash, so an empty folder counts too, and a folder that
      // turned into a file of the same name shows up as a difference.
      out[childRel + "/"] = "";
      // The root stays the same through the recursion and only the relative part grows, which
      // keeps the keys comparable between snapshots.
      snapshot(root, childRel, out);
    } else {
      out[childRel] = readFile(child);
    }
  }
  g_dir_close(d);
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  snapshot(root, "", out);
  return out;
}

// The paths whose presence or bytes differ between two snapshots.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, bytes] : a)
    if (!b.contains(path)) out += " -" + path;
    else if (b.at(path) != bytes) out += " ~" + path;
  // Changed files were reported by the first pass, so this one adds only new paths. Losing a,
  // changing b and gaining c gives " -a ~b +c".
  for (const auto& [path, bytes] : b)
    if (!a.contains(path)) out += " +" + path;
  return out;
}

std::vector<std::string> hiddenEntries(const std::string& dir) { return qen::testing::leftoverEntries(dir); }

// One way to spoil a bundle: `write` puts the bad archive at the given path, and `expectedError`
// is a fragment that the load's message must contain.
struct BrokenBundle {
  const char* name;
  std::function<void(const std::string& path)> write;
  const char* expectedError;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const BrokenBundle& c, std::ostream* os) { *os << c.name; }

// Brackets are balanced, so nested(2) gives {"pages":[[]]}: well-formed JSON in which only the
// depth can be objected to.
std::string nested(int depth) { return "{\"pages\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

// Where a case packs images/new.png, the good bundle has no such file, so a partial unpack into
// the workspace would show as " +images/new.png".
const BrokenBundle kBrokenBundles[] = {
    {"CutShortDocument",
     [](const std::string& p) {
       writeZip(p, {{"project.json", R"({"pages": [{"id": "p1", "elem)"}, {"images/new.png", "NEW"}});
     },
     "not valid JSON"},
    {"NoDocument", [](const std::string& p) { writeZip(p, {{"images/new.png", "NEW"}}); }, "Project file not found"},
    {"ArrayDocument", [](const std::string& p) { writeZip(p, {{"project.json", "[1, 2, 3]"}, {"images/new.png", "NEW"}}); },
     "not a JSON object"},
    {"DocumentNestedTooDeep",
     [](const std::string& p) { writeZip(p, {{"project.json", nested(300)}, {"images/new.png", "NEW"}}); },
     "nested more than"},
    {"EmptyArchive", [](const std::string& p) { writeEmptyZip(p); }, "Project file not found"},
};

class BundleFailure : public ::testing::TestWithParam<BrokenBundle> {};

}  // namespace

TEST_P(BundleFailure, LeavesTheEarlierWorkspaceByteForByte) {
  TempDir dir;
  const std::string bundle = dir / "p.vesk";
  writeZip(bundle, {{"project.json", R"({"pages": [{"id": "good", "background_image": "images/bg.png"}]})"},
                    {"images/bg.png", std::string(5000, 'B')},
                    {"fonts/f.ttf", "FONT"},
                    {"resources/deep/clip.txt", "CLIP"}});
  runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  const std::string workspace = dir / "p_workspace";
  const auto before = snapshot(workspace);
  // Proves that the first load filled the workspace; otherwise two empty snapshots would compare
  // equal and the test would pass without checking anything.
  ASSERT_EQ(before.at("fonts/f.ttf"), "FONT");

  // The bad archive goes to the same path, so the second load aims at the same p_workspace.
  GetParam().write(bundle);
  // Stays empty if the load doesn't throw, and the search below then finds nothing and fails the
  // test.
  std::string error;
  try {
    runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find(GetParam().expectedError), std::string::npos) << error;
  const auto after = snapshot(workspace);
  EXPECT_TRUE(after == before) << "workspace changed:" << differences(before, after);
  ProjectLoader::waitForCleanup();
  EXPECT_EQ(hiddenEntries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleFailure, ::testing::ValuesIn(kBrokenBundles),
                         [](const auto& info) { return std::string(info.param.name); });
