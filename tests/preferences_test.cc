#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/preferences.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::TempDir;

TEST(Preferences, ValuesSurviveARestartAndCanBeRemoved) {
  TempDir dir;
  std::string file = dir / "nested/prefs.json";
  {
    Preferences prefs(file);
    EXPECT_FALSE(prefs.getString("last_project_path"));
    EXPECT_TRUE(prefs.setString("last_project_path", "/data/a.vesk"));
    EXPECT_TRUE(prefs.setString("project_server_last_ip", "10.0.0.2"));
    EXPECT_TRUE(prefs.remove("project_server_last_ip"));
  }
  Preferences reopened(file);
  EXPECT_EQ(reopened.getString("last_project_path"), "/data/a.vesk");
  EXPECT_FALSE(reopened.getString("project_server_last_ip"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the store is private to the user";
}

TEST(Preferences, AWriteReplacesTheWholeFileAtOnce) {
  TempDir dir;
  std::string file = dir / "prefs.json";
  Preferences prefs(file);
  prefs.setString("k", std::string(100000, 'x'));
  prefs.setString("k", "short");
  // No temporary file is left beside the store, and the store is complete JSON.
  EXPECT_EQ(Json::parse(readFile(file))["k"], "short");
  GDir* d = g_dir_open(dir.path().c_str(), 0, nullptr);
  int entries = 0;
  while (g_dir_read_name(d)) ++entries;
  g_dir_close(d);
  EXPECT_EQ(entries, 1);
}

TEST(Preferences, DamagedStoreStartsEmptyInsteadOfFailing) {
  TempDir dir;
  std::string file = dir.write("prefs.json", "{\"k\": \"v\", trunc");
  qen::testing::captureStderr();
  Preferences prefs(file);
  std::string err = qen::testing::capturedStderr();
  EXPECT_FALSE(prefs.getString("k"));
  EXPECT_NE(err.find("[qen-r] preferences unreadable"), std::string::npos);
  EXPECT_TRUE(prefs.setString("k", "v2"));
  EXPECT_EQ(Preferences(file).getString("k"), "v2");
}
