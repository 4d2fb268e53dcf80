// What ended processes left in the uploads folder is freed at start: part
// files of uploads and downloads, unfinished unpacks, versions nobody holds;
// what a running process holds stays, and one line says what was freed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "services/project/workspace_leftovers.h"
#include "services/project/workspace_lock.h"
#include "services/project/workspace_uploads_lock.h"
#include "support/child_process.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::ChildProcess;
using qen::testing::runUntil;
using qen::testing::StderrLog;
using qen::testing::TempDir;

namespace {

// Whether some process holds `file` locked (a shared lock of ours would be granted next to a shared one).
bool lockedElsewhere(const std::string& file, int operation) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = ::flock(fd, operation | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

// A process that holds `file` locked (shared or exclusive) until it is killed.
std::unique_ptr<ChildProcess> holdLocked(const std::string& file, const char* mode) {
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"flock", mode, file, "sleep", "120"});
  EXPECT_TRUE(runUntil([&] { return lockedElsewhere(file, LOCK_EX); })) << "the holder never took " << file;
  return child;
}

// A folder of some size below `dir`.
void fill(const TempDir& dir, const std::string& folder, int files) {
  for (int i = 0; i < files; ++i) dir.write(folder + "/images/f" + std::to_string(i) + ".png", std::string(10000, 'x'));
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(WorkspaceLeftovers, WhatEndedProcessesLeftIsFreedWithOneLine) {
  TempDir dir;
  const std::string uploads = dir / "uploads";
  dir.write("uploads/.hall.vesk.part-AbC123", std::string(300000, 'u'));  // a killed upload
  dir.write("uploads/.room.oxel.part-Zx9Yw8", std::string(1000, 'd'));    // a killed download
  const std::string ours = dir.write("uploads/.live.vesk.part-Op3nNw", "still arriving");
  int open = ::open(ours.c_str(), O_WRONLY | O_CLOEXEC);  // an upload of this process, under way
  ASSERT_GE(open, 0);
  dir.write("uploads/hall.vesk", "bundle");
  dir.write("uploads/notes.part-AbC123", "not hidden: no part file");
  dir.write("uploads/.hall.vesk.part-AbC12", "too short a suffix: no part file");
  // A load killed while unpacking, one of an older player, and old versions.
  fill(dir, "uploads/.hall_workspace.v/.partial-Q1w2E3", 20);
  fill(dir, "uploads/.hall_workspace.partial-Xy7Zw8", 5);
  fill(dir, "uploads/.hall_workspace.v/Cur123", 3);
  fill(dir, "uploads/.hall_workspace.v/Old456", 3);
  dir.write("uploads/.hall_workspace.v/Old456.stamp", "stamp");
  ASSERT_EQ(symlink(".hall_workspace.v/Cur123", (uploads + "/hall_workspace").c_str()), 0);
  // A workspace being loaded by a live process right now.
  fill(dir, "uploads/.busy_workspace.v/.partial-Bb1Bb2", 2);
  auto loading = holdLocked(WorkspaceLock::lockFileOf(uploads + "/busy_workspace"), "-x");
  // A workspace of a bundle on read-only media, in the player's cache.
  fill(dir, "cache/.0123abcd-card_workspace.v/.partial-Cc3Cc4", 2);

  StderrLog log;
  auto freed = WorkspaceLeftovers::sweep(uploads, dir / "cache");
  ::close(open);

  for (const char* gone : {".hall.vesk.part-AbC123", ".room.oxel.part-Zx9Yw8", ".hall_workspace.v/.partial-Q1w2E3",
                           ".hall_workspace.partial-Xy7Zw8", ".hall_workspace.v/Old456", ".hall_workspace.v/Old456.stamp"})
    EXPECT_FALSE(paths::exists(uploads + "/" + gone)) << gone;
  EXPECT_FALSE(paths::exists(dir / "cache/.0123abcd-card_workspace.v/.partial-Cc3Cc4"));
  for (const char* kept : {".live.vesk.part-Op3nNw", "hall.vesk", "notes.part-AbC123", ".hall.vesk.part-AbC12",
                           ".hall_workspace.v/Cur123/images/f0.png", "hall_workspace/images/f2.png",
                           ".busy_workspace.v/.partial-Bb1Bb2/images/f1.png"})
    EXPECT_TRUE(paths::exists(uploads + "/" + kept)) << kept;

  EXPECT_EQ(freed.bytes, 300000u + 1000u + 25 * 10000u + 3 * 10000u + 2 * 10000u);
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, "[qen-r] freed"), 1u) << text;
  EXPECT_EQ(countOf(text, "\n"), 1u) << text;
  for (const char* named : {".hall.vesk.part-AbC123", ".room.oxel.part-Zx9Yw8", ".hall_workspace.v/.partial-Q1w2E3",
                            ".hall_workspace.partial-Xy7Zw8", "card_workspace.v/.partial-Cc3Cc4", "601.0 kB"})
    EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
}

TEST(WorkspaceLeftovers, PartFilesStayWhileAnotherPlayerUsesTheUploadsFolder) {
  TempDir dir;
  const std::string uploads = dir / "uploads";
  dir.write("uploads/.hall.vesk.part-AbC123", "an upload of the other player");
  fill(dir, "uploads/.hall_workspace.v/.partial-Q1w2E3", 2);
  auto otherPlayer = holdLocked(UploadsFolderLock::lockFileOf(uploads), "-s");

  WorkspaceLeftovers::sweep(uploads, "");
  EXPECT_TRUE(paths::exists(uploads + "/.hall.vesk.part-AbC123"));
  EXPECT_FALSE(paths::exists(uploads + "/.hall_workspace.v/.partial-Q1w2E3")) << "no load holds that workspace";
}

TEST(WorkspaceLeftovers, NothingLeftSaysNothing) {
  TempDir dir;
  dir.write("uploads/hall.vesk", "bundle");
  StderrLog log;
  auto freed = WorkspaceLeftovers::sweep(dir / "uploads", dir / "no cache");
  EXPECT_TRUE(freed.names.empty());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(paths::exists(dir / "uploads/hall.vesk"));
}

TEST(WorkspaceLeftovers, PartFileNames) {
  struct Case {
    const char* name;
    bool part;
  } cases[] = {{".a.vesk.part-AbC123", true}, {".x.part-000000", true},   {"a.vesk.part-AbC123", false},
               {".a.vesk.part-AbC12", false},  {".a.vesk.part-AbC12!", false}, {".part-AbC123", false},
               {".a.vesk.part-AbC1234", false}};
  for (const auto& c : cases) EXPECT_EQ(WorkspaceLeftovers::isPartFileName(c.name), c.part) << c.name;
}
