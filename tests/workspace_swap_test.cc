// Whatever stands at the workspace path (a folder, a file, a symbolic link,
// also a dangling one) is replaced itself; a link's target is never touched.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/workspace_layout.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::TempDir;
using qen::testing::writeZip;

namespace {

// Puts a different kind of entry at the workspace path for each case, loads a bundle over it, and
// checks that the path has become a symbolic link to the current version. The make function runs
// after the bundle is written and before the first load. The case's name also serves as the test's
// name and selects the extra checks on a link's target.
struct StaleWorkspace {
  const char* name;
  std::function<void(const TempDir& dir, const std::string& workspace)> make;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StaleWorkspace.
void PrintTo(const StaleWorkspace& c, std::ostream* os) { *os << c.name; }

const StaleWorkspace kStale[] = {
    {"LinkToFolder",
     [](const TempDir& dir, const std::string& ws) {
       // Same file names as in the bundle but other contents, so a load that wrote through the
       // link would show up as "OURS" in this folder.
       dir.write("elsewhere/project.json", "{\"mine\": 1}");
       dir.write("elsewhere/images/a.png", "THEIRS");
       ASSERT_EQ(symlink((dir / "elsewhere").c_str(), ws.c_str()), 0);
     }},
    {"OlderPlayersFolder",
     [](const TempDir& dir, const std::string& ws) {
       dir.write(paths::basename(ws) + "/project.json", "{\"older\": 1}");
       dir.write(paths::basename(ws) + "/images/a.png", "OLDER");
     }},
    {"DanglingLink", [](const TempDir& dir, const std::string& ws) { ASSERT_EQ(symlink((dir / "gone").c_str(), ws.c_str()), 0); }},
    {"RegularFile", [](const TempDir& dir, const std::string& ws) { dir.write(paths::basename(ws), "not a folder"); }},
};

class StaleWorkspacePath : public ::testing::TestWithParam<StaleWorkspace> {};

}  // namespace

TEST_P(StaleWorkspacePath, IsReplacedItself) {
  TempDir dir;
  const std::string bundle = dir / "s.vesk";
  const std::string workspace = dir / "s_workspace";
  writeZip(bundle, {{"project.json", R"({"pages": []})"}, {"images/a.png", "OURS"}});
  GetParam().make(dir, workspace);

  auto document = runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  EXPECT_EQ(document["_project_path"], qen::testing::currentVersionOf(workspace)) << "a link to the new version now";
  struct stat st {};
  // lstat looks at the entry itself; stat would follow the link and report a folder.
  ASSERT_EQ(lstat(workspace.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(workspace + "/images/a.png"), "OURS");
  // Replaced entries are deleted in the background, so both the target's files and the leftovers
  // are looked at only after that has ended.
  ProjectLoader::waitForCleanup();
  // Matches the name in kStale; a renamed case must be renamed here too, or these checks no longer
  // run.
  if (std::string(GetParam().name) == "LinkToFolder") {
    ASSERT_TRUE(paths::isDirectory(dir / "elsewhere"));
    EXPECT_EQ(readFile(dir / "elsewhere/project.json"), "{\"mine\": 1}");
    EXPECT_EQ(readFile(dir / "elsewhere/images/a.png"), "THEIRS");
  }
  // Nothing of what stood there stays beside the workspace.
  EXPECT_EQ(qen::testing::leftoverEntries(dir.path()), std::vector<std::string>{});
  // Loads again over the link it made.
  EXPECT_NO_THROW(runTask(ProjectLoader::loadForEmulator(bundle, nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StaleWorkspacePath, ::testing::ValuesIn(kStale),
                         [](const auto& info) { return std::string(info.param.name); });
