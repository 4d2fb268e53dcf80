/*
 * Checks how LaunchArgs picks a project file from the command line, resolves raw text to a path,
 * and forwards a path as text that can be resolved again. The tests write small real files into a
 * TempDir, since the results depend on what exists on disk. The table of raw texts also runs
 * inside InDir, because its inputs are relative to the working directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "services/platform/launch_args.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::TempDir;

namespace {
// Runs a test body with `dir` as the working directory.
class InDir {
 public:
  explicit InDir(const std::string& dir) : _old(g_get_current_dir()) { EXPECT_EQ(chdir(dir.c_str()), 0); }
  ~InDir() {
    EXPECT_EQ(chdir(_old), 0);
    // The string from g_get_current_dir belongs to the caller, and the chdir above still reads it.
    g_free(_old);
  }

 private:
  gchar* _old;
};
}  // namespace

TEST(LaunchArgs, FirstExistingProjectFileWins) {
  TempDir dir;
  std::string a = dir.write("a.vesk", "x");
  std::string b = dir.write("b.vesk", "x");
  EXPECT_EQ(LaunchArgs::projectPathFrom({"--kiosk", a, b}), a);
  EXPECT_EQ(LaunchArgs::projectPathFrom({"--x", "missing.vesk"}), std::nullopt);
  EXPECT_EQ(LaunchArgs::projectPathFrom({}), std::nullopt);
}

TEST(LaunchArgs, ResolveProjectPathCases) {
  TempDir dir;
  dir.write("-dash.vesk", "x");
  dir.write("My Project.vesk", "x");
  dir.write("proj/A.VESK", "x");
  dir.write("notes.txt", "x");
  // A directory, not a file: the name exists, yet its case expects no path.
  g_mkdir_with_parents((dir / "x.oxel").c_str(), 0755);
  // Declared after dir, so the old working directory is back before dir is destroyed.
  InDir cwd(dir.path());
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  } cases[] = {
      {"-dash.vesk", std::nullopt},
      {"\"My Project.vesk\"", dir / "My Project.vesk"},
      {"  \"My Project.vesk\"  ", dir / "My Project.vesk"},
      {"'My Project.vesk'", std::nullopt},
      {"proj/A.VESK", dir / "proj/A.VESK"},
      {"./proj//../proj/A.VESK", dir / "proj/A.VESK"},
      {"x.oxel", std::nullopt},
      {"notes.txt", std::nullopt},
      {"\"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchArgs::resolveProjectPath(c.raw), c.expected) << c.raw;
}

// A name that is not UTF-8 is taken as it is on the command line, and
// forwarded to a running player as a file:// URI, which stays one line of
// UTF-8 text and reads back as the same path.
TEST(LaunchArgs, ANameThatIsNotUtf8IsForwardedAsAUriAndReadBack) {
  TempDir dir;
  // In UTF-8 the byte E9 needs continuation bytes after it; the dot is none, so the name is
  // invalid.
  std::string latin1 = dir.write("caf\xe9.vesk", "x");
  std::string cp1251 = dir.write("\xc4\xe5\xec\xee.VESK", "x");
  std::string plain = dir.write("plain name.vesk", "x");
  EXPECT_EQ(LaunchArgs::projectPathFrom({latin1}), latin1);
  for (const auto& path : {latin1, cp1251}) {
    const std::string text = LaunchArgs::forwardText(path);
    EXPECT_EQ(text.rfind("file:///", 0), 0u) << text;
    EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr)) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(LaunchArgs::resolveProjectPath(text), path) << text;
  }
  EXPECT_EQ(LaunchArgs::forwardText(plain), plain) << "UTF-8 paths go as they are";
  EXPECT_EQ(LaunchArgs::resolveProjectPath("file://" + dir.path() + "/missing.vesk"), std::nullopt);
  // "%zz" is no valid percent escape, so the URI names no path.
  EXPECT_EQ(LaunchArgs::resolveProjectPath("file:///%zz.vesk"), std::nullopt);
}
