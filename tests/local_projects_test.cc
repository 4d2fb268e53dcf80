/*
 * Checks how project files are listed, deleted, remembered and picked, using real files in a
 * temporary folder. Listing and removal take a folder directly or find it through
 * QEN_R_UPLOADS_DIR, and the last project is kept in a Preferences file that some tests open a
 * second time to see what reached the disk. Coroutines are driven to their result with runTask. A
 * test that sets an environment variable unsets it at its end, because the whole process shares
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/preferences.h"
#include "services/platform/i18n.h"
#include "services/project/local_projects.h"
#include "services/project/pick_project_file.h"
#include "services/project/recent_project.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;

// By byte value B would come before a, so the expected order a, B, c holds only when case is
// ignored. The extension is matched without regard to case too, as a.OXEL shows.
TEST(LocalProjects, ListsProjectFilesByNameIgnoringCase) {
  TempDir dir;
  std::string b = dir.write("up/B.vesk", "x");
  std::string a = dir.write("up/a.OXEL", "x");
  std::string c = dir.write("up/c.lumoproj", "x");
  // From here on come entries that must stay out of the list: a wrong extension, a workspace's
  // project.json and a project file one folder too deep.
  dir.write("up/notes.txt", "x");
  dir.write("up/x_workspace/project.json", "{}");
  dir.write("up/sub/deep.vesk", "x");
  // A matching extension is not enough: this one is a folder, and the next entry is a symbolic
  // link to a file that is listed already.
  g_mkdir_with_parents((dir / "up/folder.vesk").c_str(), 0755);
  ASSERT_EQ(symlink(b.c_str(), (dir / "up/link.vesk").c_str()), 0);
  auto list = LocalProjects::listFolder(dir / "up");
  EXPECT_EQ(list, (std::vector<LocalProjectFile>{{a, "a.OXEL"}, {b, "B.vesk"}, {c, "c.lumoproj"}}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(LocalProjects::listFolder(dir / "missing").empty());
}

TEST(LocalProjects, DeletesOnlyProjectFilesInsideTheUploadsFolder) {
  TempDir dir;
  std::string root = dir / "up";
  std::string inside = dir.write("up/a.vesk", "x");
  std::string deep = dir.write("up/sub/deep.vesk", "x");
  std::string text = dir.write("up/notes.txt", "x");
  std::string outside = dir.write("other/o.vesk", "x");
  dir.write("up/a_workspace/project.json", "{}");
  // This link lies inside the uploads folder but leads out of it, so a path can begin with root
  // and still end at a file elsewhere.
  ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "up/escape").c_str()), 0);

  // Five refusals: the root itself, a climb through "..", a way out through the link, a wrong
  // extension and a file that is not there. The two files that do exist must survive them.
  EXPECT_FALSE(LocalProjects::removeInside(root, root));
  EXPECT_FALSE(LocalProjects::removeInside(root, root + "/../other/o.vesk"));
  EXPECT_FALSE(LocalProjects::removeInside(root, root + "/escape/o.vesk"));
  EXPECT_FALSE(LocalProjects::removeInside(root, text));
  EXPECT_FALSE(LocalProjects::removeInside(root, root + "/missing.vesk"));
  EXPECT_TRUE(paths::exists(outside));
  EXPECT_TRUE(paths::exists(text));

  EXPECT_TRUE(LocalProjects::removeInside(root, inside));
  EXPECT_FALSE(paths::exists(inside));
  // Deleting the bundle leaves the workspace folder beside it in place.
  EXPECT_TRUE(paths::isDirectory(dir / "up/a_workspace"));
  // Removal reaches into subfolders, although listFolder does not list what they hold.
  EXPECT_TRUE(LocalProjects::removeInside(root, deep));
  EXPECT_FALSE(paths::exists(deep));
}

// A folder is not inside itself, and a shared prefix must end at a slash: /a/bc begins with the
// text /a/b but is its sibling.
TEST(LocalProjects, PathIsInside) {
  EXPECT_FALSE(LocalProjects::_pathIsInside("/a/b", "/a/b"));
  EXPECT_TRUE(LocalProjects::_pathIsInside("/a/b", "/a/b/c"));
  EXPECT_TRUE(LocalProjects::_pathIsInside("/a/b", "/a/b/c/d/e.vesk"));
  EXPECT_FALSE(LocalProjects::_pathIsInside("/a/b", "/a/bc"));
  EXPECT_FALSE(LocalProjects::_pathIsInside("/a/b", "/a"));
}

// A file name that is not UTF-8 is listed with its exact path and a name
// that a label can show.
TEST(LocalProjects, ANameThatIsNotUtf8IsListedWithTheReplacementCharacter) {
  TempDir dir;
  std::string latin1 = dir.write("up/caf\xe9.vesk", "x");
  std::string cp1251 = dir.write("up/\xc4\xe5\xec\xee.oxel", "x");
  auto list = LocalProjects::listFolder(dir / "up");
  ASSERT_EQ(list.size(), 2u);
  // One byte that is not UTF-8 becomes one U+FFFD, the bytes ef bf bd, so the four bytes of the
  // next name become four. Different files can therefore share a shown name, and only the path
  // identifies a file.
  EXPECT_EQ(list[0], (LocalProjectFile{latin1, "caf\xef\xbf\xbd.vesk"}));
  EXPECT_EQ(list[1], (LocalProjectFile{cp1251, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.oxel"}));
  // Removal is given the exact path; the shown name would not lead to the file.
  EXPECT_TRUE(LocalProjects::removeInside(dir / "up", latin1));
}

TEST(LocalProjects, ListAndRemoveUseTheUploadsFolder) {
  TempDir dir;
  // list() and remove() take no folder argument, so the variable has to be set before they run.
  g_setenv("QEN_R_UPLOADS_DIR", (dir / "up").c_str(), TRUE);
  std::string a = dir.write("up/a.vesk", "x");
  auto list = runTask(LocalProjects::list());
  EXPECT_EQ(list, (std::vector<LocalProjectFile>{{a, "a.vesk"}}));
  EXPECT_TRUE(runTask(LocalProjects::remove(a)));
  EXPECT_TRUE(runTask(LocalProjects::list()).empty());
  g_unsetenv("QEN_R_UPLOADS_DIR");
}

TEST(RecentProject, RemembersOnlyExistingProjectFiles) {
  TempDir dir;
  Preferences store(dir / "prefs.json");
  std::string a = dir.write("a.vesk", "x");
  EXPECT_EQ(RecentProject::storedPath(store), std::nullopt);

  // A path without a project extension is refused, and the key stays unset.
  RecentProject::save(dir / "notes.txt", store);
  EXPECT_EQ(store.getString("last_project_path"), std::nullopt);

  RecentProject::save(a, store);
  EXPECT_EQ(RecentProject::storedPath(store), a);
  EXPECT_EQ(RecentProject::storedPath(*std::make_unique<Preferences>(dir / "prefs.json")), a);  // survives a restart

  // Spaces around the stored value are trimmed when it is read.
  store.setString("last_project_path", "  " + a + "  ");
  EXPECT_EQ(RecentProject::storedPath(store), a);

  // A removed file is not offered, and the key stays.
  RecentProject::save(a, store);
  unlink(a.c_str());
  EXPECT_EQ(RecentProject::storedPath(store), std::nullopt);
  EXPECT_EQ(store.getString("last_project_path"), a);
}

TEST(RecentProject, ClearIfSameComparesExactly) {
  TempDir dir;
  Preferences store(dir / "prefs.json");
  std::string a = dir.write("a.vesk", "x");
  RecentProject::save(a, store);
  // Swaps the last four characters, so a.vesk becomes a.VESK. A path that differs only in case
  // counts as another file and must not clear the key.
  std::string upper = a.substr(0, a.size() - 4) + "VESK";
  RecentProject::clearIfSame(upper, store);
  EXPECT_EQ(store.getString("last_project_path"), a);
  RecentProject::clearIfSame(a, store);
  EXPECT_EQ(store.getString("last_project_path"), std::nullopt);
}

// A project file whose name is not UTF-8 (a Windows code page's Cyrillic, a
// Latin-1 accent) is remembered and offered byte for byte.
TEST(RecentProject, ANameThatIsNotUtf8IsRememberedByteForByte) {
  TempDir dir;
  for (const std::string name : {"caf\xe9.vesk", "\xc4\xe5\xec\xee.OXEL", "\xff\xfe.lumoproj"}) {
    // Each round opens the same prefs.json. The clearIfSame at the end of the round before has
    // removed the key, so nothing is carried over.
    Preferences store(dir / "prefs.json");
    std::string project = dir.write(name, "x");
    EXPECT_TRUE(RecentProject::save(project, store));
    EXPECT_EQ(RecentProject::storedPath(store), project);
    EXPECT_EQ(RecentProject::storedPath(*std::make_unique<Preferences>(dir / "prefs.json")), project);
    RecentProject::clearIfSame(project, store);
    EXPECT_EQ(store.getString(RecentProject::preferenceKey), std::nullopt);
  }
}

// A store that cannot be written keeps the last project it had.
TEST(RecentProject, ASaveThatFailsKeepsTheProjectStoredBefore) {
  TempDir dir;
  std::string good = dir.write("good.vesk", "x");
  std::string other = dir.write("other.vesk", "x");
  // The name is 250 + 5 = 255 bytes long, the most that common Linux file systems allow for one
  // name. The file itself can be made and read, but no longer name can be created beside it.
  std::string file = dir.write(std::string(250, 'p') + ".json", Json{{RecentProject::preferenceKey, good}}.dump());
  Preferences store(file);
  // What the failing save writes to stderr is collected here and not compared with anything.
  qen::testing::captureStderr();
  EXPECT_FALSE(RecentProject::save(other, store));
  qen::testing::capturedStderr();
  // The old project must remain both in the open store, which has just seen the failed save, and
  // in the file as a new store reads it.
  EXPECT_EQ(RecentProject::storedPath(store), good);
  EXPECT_EQ(RecentProject::storedPath(*std::make_unique<Preferences>(file)), good);
}

namespace {
// The returned lambda is a coroutine that reads file from the closure, not from its own frame, so
// the closure has to live until the task has finished.
PickProjectFile::Chooser answering(std::optional<ChosenFile> file) {
  return [file]() -> Task<std::optional<ChosenFile>> { co_return file; };
}
}  // namespace

TEST(PickProjectFile, ResultsOfTheDialog) {
  TempDir dir;
  g_setenv("QEN_R_DOCUMENTS_DIR", (dir / "docs").c_str(), TRUE);
  // Loads the one text that the message checks below compare with.
  I18n::initFromText(R"({"en": {"pick.unsupported": "Unsupported file"}})", "en");
  std::string a = dir.write("a.vesk", "x");
  std::string zip = dir.write("a.zip", "x");

  auto chosen = runTask(PickProjectFile::pick(answering(ChosenFile{"a.vesk", a})));
  EXPECT_FALSE(chosen.cancelled);
  EXPECT_EQ(chosen.path, a);

  // No file from the dialog means cancelled, which is kept apart from a refusal: the refused zip
  // below has cancelled false and a message.
  auto cancelled = runTask(PickProjectFile::pick(answering(std::nullopt)));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.path, std::nullopt);

  auto unsupported = runTask(PickProjectFile::pick(answering(ChosenFile{"a.zip", zip})));
  EXPECT_FALSE(unsupported.cancelled);
  EXPECT_EQ(unsupported.message, "Unsupported file");

  // A good name with an empty path is refused with the same message as a wrong type.
  auto noPath = runTask(PickProjectFile::pick(answering(ChosenFile{"gone.vesk", ""})));
  EXPECT_EQ(noPath.message, "Unsupported file");
  EXPECT_TRUE(paths::isDirectory(dir / "docs/picked_projects"));

  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // exception travels in the task instead of leaving the call. pick turns it into the message.
  auto failing = runTask(PickProjectFile::pick([]() -> Task<std::optional<ChosenFile>> {
    throw std::runtime_error("portal gone");
    co_return std::nullopt;
  }));
  EXPECT_EQ(failing.message, "portal gone");
  g_unsetenv("QEN_R_DOCUMENTS_DIR");
}
