#include "services/lan/ftp_upload_watcher.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/paths.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using Clock = std::chrono::steady_clock;

class UploadWatcherTest : public ::testing::Test {
 public:
  void append(const std::string& name, const std::string& bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary | std::ios::app) << bytes;
  }

 protected:
  void SetUp() override {
    folder = temp / "uploads";
    watcher.onReady = [this](const std::string& path) {
      reports.push_back(path);
      reportedAt.push_back(Clock::now());
    };
    watcher.start(folder);
  }
  void TearDown() override { watcher.stop(); }

  // Writes a sentinel project file and waits for its report and for every
  // other settle time and check to end: each file changed before it has been
  // checked by then (a change event may come later than the sentinel's).
  void settleWithSentinel() {
    append("zz-sentinel.vesk", "s");
    auto isSentinel = [](const std::string& p) { return paths::basename(p) == "zz-sentinel.vesk"; };
    ASSERT_TRUE(testing::runUntil([&] { return std::any_of(reports.begin(), reports.end(), isSentinel); }));
    ASSERT_TRUE(testing::runUntil([&] { return watcher.pendingCount() == 0; }));
    reports.erase(std::remove_if(reports.begin(), reports.end(), isSentinel), reports.end());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : reports) out.push_back(paths::basename(p));
    return out;
  }

  testing::TempDir temp;
  std::string folder;
  FtpUploadWatcher watcher;
  std::vector<std::string> reports;
  std::vector<Clock::time_point> reportedAt;
};

// A file written in pieces for two seconds is reported once, shortly after its last write.
TEST_F(UploadWatcherTest, GrowingFileIsReportedOnceAfterItSettles) {
  struct Writer {
    UploadWatcherTest* test;
    int left = 10;
    Clock::time_point last;
  } writer{this, 10, {}};
  SourceId timer(g_timeout_add(200, [](gpointer data) -> gboolean {
    auto* w = static_cast<Writer*>(data);
    w->test->append("hall.vesk", std::string(64 * 1024, 'x'));
    w->last = Clock::now();
    return --w->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, &writer));
  ASSERT_TRUE(testing::runUntil([&] { return writer.left == 0; }));
  timer.release();
  ASSERT_TRUE(testing::runUntil([&] { return reports.size() == 1; }, 5000));
  EXPECT_EQ(reports.front(), folder + "/hall.vesk");
  double delay = std::chrono::duration<double>(reportedAt.front() - writer.last).count();
  EXPECT_GE(delay, 0.7);
  EXPECT_LT(delay, 2.0);
  EXPECT_FALSE(testing::runUntil([&] { return reports.size() > 1; }, 1500)) << "reported twice";
  EXPECT_TRUE(testing::runUntil([&] { return watcher.pendingCount() == 0; }));
}

// The watched folder deleted: it is made again and watched anew.
TEST_F(UploadWatcherTest, DeletedFolderIsMadeAgainAndWatched) {
  for (int round = 0; round < 2; ++round) {
    paths::removeTree(folder);
    ASSERT_TRUE(testing::runUntil([&] { return paths::isDirectory(folder); }, 5000)) << "round " << round;
    EXPECT_TRUE(watcher.watching());
    std::string name = "after" + std::to_string(round) + ".vesk";
    append(name, "bundle");
    ASSERT_TRUE(testing::runUntil([&] { return names() == std::vector<std::string>{name}; }, 5000)) << name;
    reports.clear();
  }
}

// Only project files count, in any letter case.
TEST_F(UploadWatcherTest, OnlyProjectFilesAreReported) {
  append("readme.txt", "text");
  append("HALL.VESK", "bundle");
  append("b.Oxel", "bundle");
  settleWithSentinel();
  auto got = names();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"HALL.VESK", "b.Oxel"}));
}

// A rename inside the folder is a move, not a new upload.
TEST_F(UploadWatcherTest, RenameIntoAProjectNameIsNotReported) {
  append("upload.part", "bundle");
  settleWithSentinel();
  ASSERT_EQ(g_rename((folder + "/upload.part").c_str(), (folder + "/hall.vesk").c_str()), 0);
  settleWithSentinel();
  EXPECT_TRUE(reports.empty()) << reports.front();
}

// A file deleted while it settles is not reported.
TEST_F(UploadWatcherTest, FileDeletedWhileSettlingIsNotReported) {
  append("gone.vesk", "bundle");
  ASSERT_EQ(g_unlink((folder + "/gone.vesk").c_str()), 0);
  settleWithSentinel();
  EXPECT_TRUE(reports.empty()) << reports.front();
}

// An empty file never counts as stable: it is reported after all size readings.
TEST_F(UploadWatcherTest, EmptyFileIsReportedOnlyAfterTheReadings) {
  auto written = Clock::now();
  append("empty.vesk", "");
  ASSERT_TRUE(testing::runUntil([&] { return reports.size() == 1; }, 8000));
  double delay = std::chrono::duration<double>(reportedAt.front() - written).count();
  EXPECT_GE(delay, (FtpUploadWatcher::settleMs + (FtpUploadWatcher::maxPolls - 1) * FtpUploadWatcher::pollMs) / 1000.0);
}

// A file that the FTP server still writes is checked again later, not reported.
TEST_F(UploadWatcherTest, BusyFileWaitsUntilItsUploadEnds) {
  std::set<std::string> busy{folder + "/hall.vesk"};
  watcher.isBusy = [&](const std::string& path) { return busy.count(path) > 0; };
  append("hall.vesk", "bundle");
  EXPECT_FALSE(testing::runUntil([&] { return !reports.empty(); }, 2000));
  busy.clear();
  ASSERT_TRUE(testing::runUntil([&] { return reports.size() == 1; }));
}

// Stopping drops what was pending.
TEST_F(UploadWatcherTest, StopDropsPendingChecks) {
  watcher.schedule(folder + "/hall.vesk");
  append("hall.vesk", "bundle");
  EXPECT_GT(watcher.pendingCount(), 0u);
  watcher.stop();
  EXPECT_EQ(watcher.pendingCount(), 0u);
  EXPECT_FALSE(watcher.watching());
  EXPECT_FALSE(testing::runUntil([&] { return !reports.empty(); }, 1200));
}

}  // namespace
}  // namespace qen
