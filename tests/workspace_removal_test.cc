// Deleting a tree that something else is deleting at the same time: what is
// already gone counts as removed. Replaced workspaces are deleted by an owned
// janitor that the next load and the end of the process wait for.

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::runTask;
using qen::testing::TempDir;
using qen::testing::writeZip;
using qen::testing::ZipItem;

namespace {

void fillTree(const TempDir& dir, const std::string& root) {
  for (int f = 0; f < 10; ++f)
    for (int i = 0; i < 60; ++i)
      dir.write(root + "/d" + std::to_string(f) + "/sub/" + std::to_string(i) + ".bin", "x");
}

}  // namespace

TEST(WorkspaceRemoval, TwoRemoversOfOneTreeBothSucceed) {
  TempDir dir;
  for (int round = 0; round < 30; ++round) {
    fillTree(dir, "tree");
    std::atomic<int> ready{0};
    std::string errors[2];
    auto remover = [&](int i) {
      ++ready;
      while (ready < 2) {
      }
      try {
        paths::removeTree(dir / "tree");
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    };
    std::thread a(remover, 0), b(remover, 1);
    a.join();
    b.join();
    ASSERT_EQ(errors[0], "") << "round " << round;
    ASSERT_EQ(errors[1], "") << "round " << round;
    ASSERT_FALSE(paths::exists(dir / "tree")) << "round " << round;
  }
}

TEST(WorkspaceRemoval, MissingPathsAndSymbolicLinks) {
  TempDir dir;
  EXPECT_NO_THROW(paths::removeTree(dir / "absent"));
  dir.write("target/keep.txt", "keep");
  dir.write("tree/file.txt", "x");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "tree/link").c_str()), 0);
  paths::removeTree(dir / "tree");
  EXPECT_FALSE(paths::exists(dir / "tree"));
  EXPECT_TRUE(paths::isRegularFile(dir / "target/keep.txt"));
}

// What a benchmark or a test does right after loads: delete the whole folder,
// while the replaced workspace of the last load may still be going.
TEST(WorkspaceRemoval, FolderDeletedRightAfterReloads) {
  std::vector<ZipItem> items{{"project.json", R"({"pages": []})"}};
  for (int i = 0; i < 300; ++i) items.push_back({"images/f" + std::to_string(i) + ".bin", "x"});
  for (int round = 0; round < 15; ++round) {
    auto dir = std::make_unique<TempDir>();
    const std::string bundle = *dir / "r.vesk";
    writeZip(bundle, items);
    runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
    runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
    ASSERT_NO_THROW(paths::removeTree(dir->path())) << "round " << round;
    ASSERT_FALSE(paths::exists(dir->path()));
  }
}

TEST(WorkspaceRemoval, ReplacedWorkspaceIsGoneOnceTheJanitorIsDone) {
  TempDir dir;
  const std::string bundle = dir / "j.vesk";
  std::vector<ZipItem> items{{"project.json", R"({"pages": []})"}};
  for (int i = 0; i < 200; ++i) items.push_back({"images/f" + std::to_string(i) + ".bin", "x"});
  writeZip(bundle, items);
  for (int round = 0; round < 3; ++round) runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  ProjectLoader::waitForCleanup();
  std::vector<std::string> names;
  GDir* d = g_dir_open(dir.path().c_str(), 0, nullptr);
  while (const char* name = g_dir_read_name(d)) names.emplace_back(name);
  g_dir_close(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".j_workspace.lock", ".j_workspace.v", "j.vesk", "j_workspace"}));
  // One version (the bundle did not change), its stamp, nothing else.
  names.clear();
  d = g_dir_open((dir / ".j_workspace.v").c_str(), 0, nullptr);
  while (const char* name = g_dir_read_name(d)) names.emplace_back(name);
  g_dir_close(d);
  EXPECT_EQ(names.size(), 2u);
}
