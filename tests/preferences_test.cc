/*
 * Checks a small key and value store kept as a JSON file: what it writes, what it reads back and
 * what it does when a write is impossible. Most tests change values through one object and then
 * read the file directly or through a second object, which shows what really reached the disk. A
 * change that cannot be stored must leave both file and memory as they were. Paths may hold bytes
 * that JSON text cannot, so setPath and getPath turn them into text and back, and the last tests
 * check that conversion.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/glib_ptr.h"
#include "core/preferences.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::TempDir;

TEST(Preferences, ValuesSurviveARestartAndCanBeRemoved) {
  TempDir dir;
  // The folder "nested" does not exist yet; the store has to make it when it first writes.
  std::string file = dir / "nested/prefs.json";
  {
    Preferences prefs(file);
    EXPECT_FALSE(prefs.getString("last_project_path"));
    EXPECT_TRUE(prefs.setString("last_project_path", "/data/a.vesk"));
    EXPECT_TRUE(prefs.setString("project_server_last_ip", "10.0.0.2"));
    EXPECT_TRUE(prefs.remove("project_server_last_ip"));
  }
  // The first object is gone by now, so these values can come only from the file.
  Preferences reopened(file);
  EXPECT_EQ(reopened.getString("last_project_path"), "/data/a.vesk");
  EXPECT_FALSE(reopened.getString("project_server_last_ip"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask 077 keeps the permission bits of group and others: mode 0600 gives 0, while 0644
  // would give 044.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the store is private to the user";
}

TEST(Preferences, AWriteReplacesTheWholeFileAtOnce) {
  TempDir dir;
  std::string file = dir / "prefs.json";
  Preferences prefs(file);
  // The long value comes first, so that writing the short one over it in place would leave a tail
  // behind and the file would no longer parse.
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

// Capturing starts before the object is built, because the message is written while the file is
// being read. The store stays usable, and the next change replaces the damaged text.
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

// ---------------------------------------------------------------- a change that cannot be stored

namespace {

// A store file that can be read but never written: the temporary file that
// a write makes beside it gets a name longer than a file name may be. (As
// root, permissions would not stop a write; this does.)
std::string unwritableStore(const TempDir& dir, const std::string& contents) {
  // 250 letters and ".json" make 255 bytes, the usual limit for one file name, so the store itself
  // can be created but a longer name beside it cannot.
  return dir.write(std::string(250, 'p') + ".json", contents);
}

struct RefusedChange {
  const char* what;
  bool unwritable;    // the file cannot be written
  const char* value;  // the value tried
  bool remove;        // a removal instead of a value
};

class PreferencesRefused : public ::testing::TestWithParam<RefusedChange> {};

}  // namespace

// The new value must not stay in memory when saving fails, or the running program would go on with
// a value that is lost at the next start. The file is compared byte for byte and then read through
// a fresh object.
TEST_P(PreferencesRefused, ChangeNothingInTheFileOrInMemory) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string stored = R"({"last_project_path": "/data/good.vesk"})";
  std::string file = c.unwritable ? unwritableStore(dir, stored) : dir.write("prefs.json", stored);
  Preferences prefs(file);
  ASSERT_EQ(prefs.getString("last_project_path"), "/data/good.vesk");

  qen::testing::StderrLog log;
  // For a removal the case's value is not used.
  const bool changed = c.remove ? prefs.remove("last_project_path") : prefs.setString("last_project_path", c.value);
  EXPECT_FALSE(changed);
  EXPECT_GT(log.count("[qen-r] preferences not saved"), 0u) << log.text();
  EXPECT_EQ(prefs.getString("last_project_path"), "/data/good.vesk") << "the value in memory follows the file";
  EXPECT_EQ(readFile(file), stored);
  EXPECT_EQ(Preferences(file).getString("last_project_path"), "/data/good.vesk");
}

// E9 before a full stop is not valid UTF-8 and cannot go into JSON, so that text is refused even
// where the file could be written. The last case has both reasons at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesRefused,
    ::testing::Values(RefusedChange{"UnwritableFile", true, "/data/other.vesk", false},
                      RefusedChange{"UnwritableFileRemoval", true, "", true},
                      RefusedChange{"TextNotUtf8", false, "/data/caf\xe9.vesk", false},
                      RefusedChange{"TextNotUtf8InAnUnwritableFile", true, "/data/caf\xe9.vesk", false}),
    [](const auto& info) { return std::string(info.param.what); });

// A regular file stands where a folder is needed, which stops even root. The refused value must
// not be readable afterwards.
TEST(Preferences, AStoreInAFolderThatCannotBeMadeStaysEmpty) {
  TempDir dir;
  dir.write("file", "a regular file where the store's folder should be");
  Preferences prefs(dir / "file/prefs.json");
  qen::testing::StderrLog log;
  EXPECT_FALSE(prefs.setString("project_server_last_ip", "10.0.0.2"));
  EXPECT_FALSE(prefs.getString("project_server_last_ip"));
}

// ---------------------------------------------------------------- paths of any bytes

namespace {

struct PathCase {
  const char* what;
  std::string path;
  bool storedAsItIs;  // else as a file:// URI
};

class PreferencesPaths : public ::testing::TestWithParam<PathCase> {};

std::string currentDir() { return takeString(g_get_current_dir()); }

}  // namespace

// A path that is valid UTF-8 is stored as it is; any other becomes a file URI, which is plain text
// and can go into JSON. Either way getPath must give back the same bytes.
TEST_P(PreferencesPaths, ReadBackByteForByteAfterARestart) {
  const auto& c = GetParam();
  TempDir dir;
  std::string file = dir / "prefs.json";
  {
    Preferences prefs(file);
    ASSERT_TRUE(prefs.setPath("last_project_path", c.path));
    EXPECT_EQ(prefs.getPath("last_project_path"), c.path);
  }
  Preferences reopened(file);
  auto stored = reopened.getString("last_project_path");
  ASSERT_TRUE(stored);
  if (c.storedAsItIs) {
    EXPECT_EQ(*stored, c.path) << "stores written before keep working";
  } else {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(stored->rfind("file:///", 0), 0u) << *stored;
    EXPECT_TRUE(g_utf8_validate(stored->c_str(), -1, nullptr));
  }
  EXPECT_EQ(reopened.getPath("last_project_path"), c.path);
  EXPECT_TRUE(Json::parse(readFile(file)).is_object()) << "the store stays JSON";
}

// The percent sign must not be decoded when a plain path is read back. "/file:/x.vesk" contains
// "file:" but starts with a slash, so it must not be taken for a URI.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesPaths,
    ::testing::Values(PathCase{"Utf8", "/data/Проект café.vesk", true},
                      PathCase{"Percent", "/data/100% a+b.vesk", true},
                      PathCase{"Latin1", "/data/caf\xe9.vesk", false},
                      PathCase{"Windows1251", "/home/p/\xc4\xe5\xec\xee.vesk", false},
                      PathCase{"Utf8LookingLikeAUri", "/file:/x.vesk", true},
                      PathCase{"EveryHighByte",
                               [] {
                                 std::string p = "/d/";
                                 // The counter is an int because an unsigned char could not go
                                 // past 0xff and the loop would not end.
                                 for (int b = 0x80; b <= 0xff; ++b) p += static_cast<char>(b);
                                 return p + ".oxel";
                               }(),
                               false},
                      PathCase{"ControlBytes", "/d/a\x01\x1f\x7f\xff.vesk", false}),
    [](const auto& info) { return std::string(info.param.what); });

// A file URI needs an absolute path, so the current folder is put in front and the path read back
// is not the one that was set.
TEST(Preferences, ARelativePathThatIsNotUtf8IsStoredAbsolute) {
  TempDir dir;
  Preferences prefs(dir / "prefs.json");
  ASSERT_TRUE(prefs.setPath("k", "rel/caf\xe9.vesk"));
  EXPECT_EQ(prefs.getPath("k"), currentDir() + "/rel/caf\xe9.vesk");
}

TEST(Preferences, TextsThatAreNoPathOrNoUriAreRefused) {
  EXPECT_EQ(Preferences::textOfPath(""), std::nullopt);
  EXPECT_EQ(Preferences::textOfPath(std::string("/a\0b.vesk", 9)), std::nullopt);
  EXPECT_EQ(Preferences::pathOfText("file:///a%zz"), std::nullopt);
  EXPECT_EQ(Preferences::pathOfText("file://relative"), std::nullopt);
  EXPECT_EQ(Preferences::pathOfText("/plain/a.vesk"), "/plain/a.vesk");
}
