/*
 * Loads zip bundles and plain project files from temporary folders through ProjectLoader and
 * checks the returned document, the reported progress and what is left on disk. A bundle is
 * unpacked into a fresh folder below ".<name>_workspace.v", which "<name>_workspace" then leads
 * to; a plain file is used from the folder it lies in. Either way the document is parsed, its
 * resource paths and elements are normalised, and run-time keys are added at the end. Loads run as
 * tasks on the main loop, while replaced folders are deleted in the background, so checks for
 * leftovers may have to wait after a load has returned.
 */
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "core/task.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/workspace_layout.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::runUntil;
using qen::testing::TempDir;
using qen::testing::currentVersionOf;
using qen::testing::writeZip;
using qen::testing::ZipItem;

namespace {

// One page without elements: enough to load, with nothing for the element passes to change.
const char* kMinimalProject = R"({"pages":[{"id":"p1","elements":[]}]})";

// Runs the load to its end before returning, so the callback may keep a plain pointer to the
// caller's vector. The thread check is made even when no vector is given, which covers each load
// in these tests that goes through this helper.
ProjectDocument load(const std::string& path, std::vector<double>* progress = nullptr) {
  auto mainThread = std::this_thread::get_id();
  return runTask(ProjectLoader::loadForEmulator(path, [progress, mainThread](double v) {
    EXPECT_EQ(std::this_thread::get_id(), mainThread) << "progress must arrive on the main loop";
    if (progress) progress->push_back(v);
  }));
}

void expectProgress(const std::vector<double>& actual, const std::vector<double>& expected) {
  // The sizes must match before the loop indexes both vectors. A failed ASSERT leaves just this
  // helper; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "step " << i;
}

// An empty result stands for success, so a test can also compare with "" to require that a load
// works.
std::string loadError(const std::string& path) {
  try {
    load(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The leftovers of an unpack that must never stay beside a workspace (the
// lock file and the versions stay on purpose).
std::vector<std::string> hiddenEntries(const std::string& dir) { return qen::testing::leftoverEntries(dir); }

}  // namespace

TEST(ProjectLoader, ProjectFileTests) {
  // The answer depends on the file ending alone, in any case, and none of these paths has to
  // exist. A bundle is also a project file, but a .lumoproj is no bundle, and "vesk" without a dot
  // is just a name.
  struct Case {
    const char* path;
    bool bundle;
    bool project;
  } cases[] = {
      {"/a/b.vesk", true, true},     {"/a/B.OXEL", true, true},  {"x.LumoProj", false, true},
      {"/a/b.zip", false, false},    {"/a/vesk", false, false},  {"/a/b.vesk.txt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProjectLoader::isZipBundle(c.path), c.bundle) << c.path;
    EXPECT_EQ(ProjectLoader::isPlayerProjectFile(c.path), c.project) << c.path;
  }
  // Just the last extension is replaced, so the dot inside "a.b" stays.
  EXPECT_EQ(ProjectLoader::workspaceFor("/p/a.b.vesk"), "/p/a.b_workspace");
}

TEST(ProjectLoader, BundleReportsEveryStepAndAddsRuntimeKeys) {
  TempDir dir;
  std::string bundle = dir / "show.vesk";
  writeZip(bundle, {{"images/", "", ZipItem::Kind::folder},
                    {"project.json", kMinimalProject},
                    {"images/a.png", "A"},
                    {"fonts/f.ttf", "F"},
                    {"icons/i.svg", "I"}});
  std::vector<double> progress;
  auto document = load(bundle, &progress);
  // Unpacking covers 0.15 to 0.80, shared equally by the four files: 0.65 / 4 = 0.1625, hence
  // 0.3125, 0.475, 0.6375 and 0.80. The folder entry takes no step. Four fixed steps come before
  // this stretch and four after it.
  expectProgress(progress, {0.02, 0.05, 0.12, 0.15, 0.3125, 0.475, 0.6375, 0.80, 0.82, 0.88, 0.92, 1.0});
  EXPECT_EQ(document["_project_path"], currentVersionOf(dir / "show_workspace"));
  // The document names the version folder itself and not "show_workspace", because that name leads
  // to a different folder after a reload.
  EXPECT_TRUE(paths::isInside(document["_project_path"].get<std::string>(), dir / ".show_workspace.v"));
  EXPECT_EQ(document["_bundle_path"], bundle);
  EXPECT_EQ(readFile(dir / "show_workspace/images/a.png"), "A");
  // The run-time keys come after the document's own keys.
  EXPECT_EQ(std::prev(document.end()).key(), "_bundle_path");
  EXPECT_TRUE(hiddenEntries(dir.path()).empty());
}

TEST(ProjectLoader, PlainProjectFileReportsFourSteps) {
  TempDir dir;
  std::string file = dir.write("sub/room.lumoproj", kMinimalProject);
  std::vector<double> progress;
  auto document = load(file, &progress);
  // Nothing is unpacked, so one reading step at 0.4 replaces the bundle's first part; the last
  // three steps are the same as for a bundle.
  expectProgress(progress, {0.4, 0.88, 0.92, 1.0});
  EXPECT_EQ(document["_project_path"], dir / "sub");
  EXPECT_EQ(document["_bundle_path"], file);
}

TEST(ProjectLoader, MissingProjectDocumentFails) {
  TempDir dir;
  // The document counts only at the top level of the archive: a project.json one folder down is
  // not searched for. The second bundle has nothing but folders, and the third path does not exist
  // at all.
  writeZip(dir / "nested.vesk", {{"inner/project.json", kMinimalProject}});
  writeZip(dir / "folders.oxel", {{"images/", "", ZipItem::Kind::folder}, {"fonts/", "", ZipItem::Kind::folder}});
  for (const char* name : {"nested.vesk", "folders.oxel", "absent.lumoproj"}) {
    std::string error = loadError(dir / name);
    EXPECT_NE(error.find("Project file not found"), std::string::npos) << name << ": " << error;
  }
}

TEST(ProjectLoader, BadDocumentsFailWithClearErrors) {
  TempDir dir;
  // The text is also unfinished JSON, yet the depth has to be what is reported: the nesting limit
  // must stop the parser long before it gets 100,000 levels down.
  std::string deep(100000, '[');
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  } cases[] = {
      {"deep.lumoproj", deep, "nested more than"},
      {"invalid.lumoproj", "{\"pages\": [", "not valid JSON"},
      {"list.lumoproj", "[1, 2]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    dir.write(c.name, c.content);
    std::string error = loadError(dir / c.name);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
  }
}

TEST(ProjectLoader, ResourcePathsAreNormalised) {
  TempDir dir;
  std::string bundle = dir / "paths.vesk";
  // The doubled backslashes are JSON escapes, so the loader sees "C:\Proj\Images\Logo.png". From
  // such a path the part beginning at the known folder is looked up in the workspace, ignoring the
  // folder's case.
  writeZip(bundle, {{"project.json", R"({
      "win": "C:\\Proj\\Images\\Logo.png",
      "winMissing": "C:\\Proj\\Images\\Gone.png",
      "relative": "images/Logo.png",
      "res": "..\\Resources\\clip.txt",
      "absolute": "/opt/media//a.png",
      "label": "Hello",
      "list": ["icons/i.png", 3, {"deep": "Icons\\i.png"}],
      "pages": []
    })"},
                    {"images/Logo.png", "L"},
                    {"resources/clip.txt", "C"},
                    {"icons/i.png", "I"}});
  auto document = load(bundle);
  std::string ws = currentVersionOf(dir / "paths_workspace");
  ASSERT_EQ(document["_project_path"], ws);
  EXPECT_EQ(document["win"], ws + "/images/Logo.png");
  // When no such file exists the text stays exactly as written, backslashes included, since it
  // cannot be told from a text that merely looks like a path.
  EXPECT_EQ(document["winMissing"], "C:\\Proj\\Images\\Gone.png");
  EXPECT_EQ(document["relative"], ws + "/images/Logo.png");
  EXPECT_EQ(document["res"], ws + "/resources/clip.txt");
  // An absolute path is tidied without being looked up: the double slash goes although the file
  // does not exist.
  EXPECT_EQ(document["absolute"], "/opt/media/a.png");
  EXPECT_EQ(document["label"], "Hello");
  EXPECT_EQ(document["list"][0], ws + "/icons/i.png");
  // Numbers pass through unchanged, and the walk goes on into the object that follows in the same
  // list.
  EXPECT_EQ(document["list"][1], 3);
  EXPECT_EQ(document["list"][2]["deep"], ws + "/icons/i.png");
}

TEST(ProjectLoader, RepeatedTextsAreRewrittenAlikeEverywhere) {
  // Texts met again are answered from what the walk remembers: rewritten
  // ones (whose first value is replaced meanwhile) as well as unchanged ones,
  // short and long.
  TempDir dir;
  const std::string longText(300, 'x');
  std::string file = dir.write("room/p.lumoproj", R"({"pages": [], "a": ["images/Logo.png", "Label", ")" + longText +
                                                      R"(", "images/Logo.png"], "b": {"again": "images/Logo.png",
      "label": "Label", "long": ")" + longText + R"(", "other": "images\\Logo.png"}})");
  dir.write("room/images/Logo.png", "L");
  auto document = load(file);
  // Both spellings, with a slash and with a backslash, have to end in this one path, which shows
  // that remembering one text does not mix it up with another.
  const std::string logo = dir / "room/images/Logo.png";
  EXPECT_EQ(document["a"], Json::array({logo, "Label", longText, logo}));
  EXPECT_EQ(document["b"], Json({{"again", logo}, {"label", "Label"}, {"long", longText}, {"other", logo}}));
}

TEST(ProjectLoader, NormaliseOneCases) {
  TempDir dir;
  dir.write("images/a.png", "x");
  dir.write("plain.txt", "x");
  // Known folders are matched in any case and may follow a foreign prefix, as in "x\images\a.png".
  // Relative names are replaced when the file exists; "/abs//x/../y.png" is shortened by its text
  // alone, and a miss returns the input unchanged.
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"IMAGES/a.png", dir / "images/a.png"},
      {"x\\images\\a.png", dir / "images/a.png"},
      {"plain.txt", dir / "plain.txt"},
      {"./plain.txt", dir / "plain.txt"},
      {"/abs//x/../y.png", "/abs/y.png"},
      {"images\\missing.png", "images\\missing.png"},
      {"Hello", "Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectLoader::_normalizeOne(c.value, dir.path()), c.expected) << c.value;
}

TEST(ProjectLoader, EntriesOutsideTheWorkspaceAreNeverWritten) {
  TempDir dir;
  // The bundle lies one folder down, so an entry that climbs out of the workspace would still land
  // inside the temporary folder, where the checks can find it.
  std::string bundle = dir / "sub/slip.vesk";
  g_mkdir_with_parents((dir / "sub").c_str(), 0755);
  writeZip(bundle, {{"project.json", kMinimalProject},
                    {"../escaped.txt", "evil"},
                    {"images/../../escaped2.txt", "evil"},
                    {dir / "absolute.txt", "evil"},
                    {"images/link.png", "/etc/passwd", ZipItem::Kind::symlink},
                    {"images/ok.png", "fine"}});
  // The load itself succeeds: unsuitable entries are left out one by one and do not fail the
  // bundle, so ok.png is still unpacked.
  load(bundle);
  EXPECT_FALSE(paths::exists(dir / "sub/escaped.txt"));
  EXPECT_FALSE(paths::exists(dir / "escaped.txt"));
  EXPECT_FALSE(paths::exists(dir / "sub/escaped2.txt"));
  EXPECT_FALSE(paths::exists(dir / "absolute.txt"));
  EXPECT_FALSE(g_file_test((dir / "sub/slip_workspace/images/link.png").c_str(), G_FILE_TEST_EXISTS));
  // The existence test follows links, so it would also be false for a link whose target is
  // missing. This second test makes sure the link itself was not created.
  EXPECT_FALSE(g_file_test((dir / "sub/slip_workspace/images/link.png").c_str(), G_FILE_TEST_IS_SYMLINK));
  EXPECT_EQ(readFile(dir / "sub/slip_workspace/images/ok.png"), "fine");
}

TEST(ProjectLoader, ReloadRebuildsTheWorkspace) {
  TempDir dir;
  std::string bundle = dir / "again.vesk";
  writeZip(bundle, {{"project.json", kMinimalProject}, {"images/a.png", "A"}});
  load(bundle);
  // Written through the workspace name into the version now in use. The second load unpacks into a
  // new folder and does not reuse this one, so the stray file disappears from view.
  dir.write("again_workspace/stray.txt", "left behind");
  load(bundle);
  EXPECT_FALSE(paths::exists(dir / "again_workspace/stray.txt"));
  EXPECT_EQ(readFile(dir / "again_workspace/images/a.png"), "A");
  // The replaced workspace is deleted in the background.
  EXPECT_TRUE(runUntil([&] { return hiddenEntries(dir.path()).empty(); }));
}

TEST(ProjectLoader, CorruptBundleLeavesThePreviousWorkspaceIntact) {
  TempDir dir;
  std::string bundle = dir / "show.vesk";
  writeZip(bundle, {{"project.json", kMinimalProject}, {"images/v1.png", "version one"}});
  load(bundle);

  // Version two: an entry whose stored bytes no longer match its CRC.
  std::string payload(4096, 'Q');
  // The payload has to lie in the archive uncompressed, because the search below looks for its
  // 4096 bytes as they are.
  writeZip(bundle, {{"project.json", R"({"pages":[], "v": 2})"}, {"images/v2.png", payload, ZipItem::Kind::file, true}});
  std::string raw = readFile(bundle);
  auto at = raw.find(payload);
  ASSERT_NE(at, std::string::npos);
  // One byte in the middle of the payload changes after the checksum was written, so the archive
  // still opens and the damage shows while this entry is unpacked.
  raw[at + 2000] = 'X';
  {
    // The unnamed stream is closed at the end of this statement, so the load below reads the
    // complete file.
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << raw;
  }
  std::string error = loadError(bundle);
  EXPECT_FALSE(error.empty());
  // The workspace is switched over only after a complete unpack. A failure in the middle leaves
  // the name leading to version one, with no file of version two in it.
  EXPECT_EQ(readFile(dir / "show_workspace/images/v1.png"), "version one");
  EXPECT_FALSE(paths::exists(dir / "show_workspace/images/v2.png"));
  EXPECT_TRUE(runUntil([&] { return hiddenEntries(dir.path()).empty(); })) << "staging folders must not stay behind";

  // Not a ZIP at all.
  dir.write("junk.vesk", "this is no archive");
  EXPECT_FALSE(loadError(dir / "junk.vesk").empty());
}

TEST(ProjectLoader, LeftoversOfAnInterruptedLoadAreCleanedUp) {
  TempDir dir;
  std::string bundle = dir / "crash.vesk";
  writeZip(bundle, {{"project.json", kMinimalProject}});
  // Leftovers come in two places: beside the workspace as .partial-, .old- and .link- folders, and
  // inside the versions folder as unfinished, discarded or unheld versions and a stamp without its
  // version. The name of another workspace is the counter-check: cleaning has to match this
  // bundle's own prefix.
  dir.write(".crash_workspace.partial-AbC123/images/half.png", "half");
  dir.write(".crash_workspace.old-XyZ789/project.json", "{}");
  dir.write(".crash_workspace.link-Q1w2E3/project.json", "{}");
  dir.write(".crash_workspace.v/.partial-Rt5Yu6/images/half.png", "half");
  dir.write(".crash_workspace.v/.trash-Rt5Yu7/images/old.png", "old");
  dir.write(".crash_workspace.v/Gh7Jk8/project.json", "{}");  // a version nobody holds
  dir.write(".crash_workspace.v/Gh7Jk8.stamp", "stamp");
  dir.write(".crash_workspace.v/Zz9Xx8.stamp", "a stamp without its version");
  dir.write(".other_workspace.partial-AbC123/keep.txt", "not ours");
  load(bundle);
  EXPECT_EQ(hiddenEntries(dir.path()), std::vector<std::string>{".other_workspace.partial-AbC123"});
  // The folders beside the workspace are gone once the load returns, but the versions folder may
  // still be being cleared, so it is listed after this wait.
  ProjectLoader::waitForCleanup();
  std::vector<std::string> versions;
  GDir* d = g_dir_open((dir / ".crash_workspace.v").c_str(), 0, nullptr);
  while (const char* name = d ? g_dir_read_name(d) : nullptr) versions.emplace_back(name);
  if (d) g_dir_close(d);
  ASSERT_EQ(versions.size(), 2u) << "the new version and its stamp, nothing else";
  // A folder listing has no fixed order, so the version is whichever of the two names lacks the
  // ".stamp" ending.
  EXPECT_EQ(dir / (".crash_workspace.v/" + (g_str_has_suffix(versions[0].c_str(), ".stamp") ? versions[1] : versions[0])),
            currentVersionOf(dir / "crash_workspace"));
}

TEST(ProjectLoader, TwoLoadsOfOneBundleDoNotInterleave) {
  TempDir dir;
  std::string bundle = dir / "twice.vesk";
  std::vector<ZipItem> items{{"project.json", kMinimalProject}};
  // Forty files of 20,000 bytes, with letters that repeat after 26, make each unpack long enough
  // for the two loads to overlap if nothing kept them apart.
  for (int i = 0; i < 40; ++i) items.push_back({"images/f" + std::to_string(i) + ".bin", std::string(20000, 'a' + i % 26)});
  writeZip(bundle, items);

  std::vector<std::pair<int, double>> events;
  int finished = 0;
  std::vector<std::string> errors;
  // The lambda captures nothing, because captures belong to the lambda object and not to the
  // coroutine that outlives the call. The path is copied into the coroutine, and the references
  // lead to variables of the test.
  auto run = [](std::string path, int id, std::vector<std::pair<int, double>>& events, int& finished,
                std::vector<std::string>& errors) -> Task<void> {
    try {
      auto document = co_await ProjectLoader::loadForEmulator(path, [&events, id](double v) { events.push_back({id, v}); });
      events.push_back({id, 2.0});  // marks the result
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
    // Counted after a failure too, so the wait below ends and the errors can be reported.
    ++finished;
  };
  // Declared after the variables the tasks refer to, so it is destroyed before them.
  TaskScope scope;
  scope.spawn(run(bundle, 1, events, finished, errors));
  scope.spawn(run(bundle, 2, events, finished, errors));
  ASSERT_TRUE(runUntil([&] { return finished == 2; }, 60000));
  EXPECT_TRUE(errors.empty());
  // Each load gives 4 steps before unpacking, 41 for its files, 4 after it and 1 mark for the
  // result: 50 events, 100 for both.
  ASSERT_EQ(events.size(), 2u * (4 + 41 + 4 + 1));
  int first = events.front().first;
  size_t half = events.size() / 2;
  // Either load may go first, but the first 50 events must belong to that one and the rest to the
  // other. Comparing each event with its half also catches a single stray step.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].first == first, i < half) << "event " << i;
  EXPECT_EQ(readFile(dir / "twice_workspace/images/f39.bin"), std::string(20000, 'a' + 39 % 26));
}

TEST(ProjectLoader, PassesRunOnTheLoadedDocument) {
  TempDir dir;
  std::string file = dir.write("p.lumoproj", R"({"pages": [{"id": "p", "elements": [
      {"id": "legacy", "current_state": "2", "states": {"1": {"text": "a"}, "2": {"text": "b"}},
       "attributes": {"Type Feedback": "LinkID"}},
      {"id": "pressed", "type": "button", "current_state": "1", "states": {"0": {}, "1": {}},
       "attributes": {"Value": "1"}},
      {"id": "s", "type": "slider", "states": {"0": {"slider-up-limit": "100"}, "1": {"slider-up-limit": 255}},
       "children": [{"id": "child", "states": {"1": {}, "2": {}}}]}
  ]}]})");
  auto document = load(file);
  auto& elements = document["pages"][0]["elements"];
  // The states "1" and "2" are renumbered from zero, so the saved state "2" becomes "1" and still
  // means the one with the text "b".
  EXPECT_EQ(elements[0]["current_state"], "1");
  EXPECT_EQ(elements[0]["states"].begin().key(), "0");
  // This button already counts from zero but was saved in state "1". It starts in "0", and its
  // Value attribute is set back along with it.
  EXPECT_EQ(elements[1]["current_state"], "0");
  EXPECT_EQ(elements[1]["attributes"]["Value"], "0");
  // State "0" had the text "100", while state "1" had the number 255; after the pass the limit in
  // "0" is 255 as well.
  EXPECT_EQ(elements[2]["states"]["0"]["slider-up-limit"], 255);
  // Children go through the same passes as top-level elements: the child's states "1" and "2" now
  // begin at "0".
  EXPECT_EQ(elements[2]["children"][0]["states"].begin().key(), "0");
}

TEST(ProjectLoader, ElementsWithoutACurrentStateStartInTheirFirstStyleState) {
  TempDir dir;
  std::string bundle = dir / "first.vesk";
  writeZip(bundle, {{"project.json", R"({"pages": [{"id": "p", "elements": [
      {"id": "legacy", "states": {"1": {"text": "a"}, "2": {"text": "b"}}, "attributes": {"Value": "1"}},
      {"id": "sparse", "states": {"2": {"text": "two"}, "10": {"text": "ten"}}},
      {"id": "named", "states": {"on": {"text": "on"}, "off": {"text": "off"}}},
      {"id": "null", "current_state": null, "states": {"2": {}, "10": {}}},
      {"id": "kept", "current_state": "10", "states": {"2": {}, "10": {}}},
      {"id": "parent", "states": {"0": {}}, "children": [{"id": "child", "states": {"5": {}, "3": {}}}]}
  ]}]})"}});
  auto document = load(bundle);
  auto& elements = document["pages"][0]["elements"];
  // Renumbering comes before the choice of the first state, so the answer is "0" and not the "1"
  // in the file; Value is moved in the same way.
  EXPECT_EQ(elements[0]["current_state"], "0");
  EXPECT_EQ(elements[0]["attributes"]["Value"], "0");
  EXPECT_EQ(elements[0]["states"].begin().key(), "0");
  // Numeric names are ordered as numbers. Compared as text, "10" would come before "2" and be
  // chosen.
  EXPECT_EQ(elements[1]["current_state"], "2");
  // Names that are not numbers keep the order of the file; sorted by letter, "off" would win.
  EXPECT_EQ(elements[2]["current_state"], "on");
  // A null counts like a missing state, whereas the valid "10" of the next element is kept
  // although it is not the first.
  EXPECT_EQ(elements[3]["current_state"], "2");
  EXPECT_EQ(elements[4]["current_state"], "10");
  EXPECT_EQ(elements[5]["current_state"], "0");
  // The smallest number wins over the order in the file, where "5" comes first, and children are
  // given a state too.
  EXPECT_EQ(elements[5]["children"][0]["current_state"], "3");
}

namespace {

// Objects and lists of the tree that hold room for more members than they have.
int withSpareRoom(const Json& tree) {
  int count = 0;
  if (tree.is_object()) {
    const auto& members = tree.get_ref<const Json::object_t&>();
    // The comparison adds 1 or 0, so a container counts once however much room it has left; its
    // members are then visited in turn.
    count += members.capacity() > members.size();
    for (const auto& member : members) count += withSpareRoom(member.second);
  } else if (tree.is_array()) {
    const auto& items = tree.get_ref<const Json::array_t&>();
    count += items.capacity() > items.size();
    for (const auto& item : items) count += withSpareRoom(item);
  }
  return count;
}

}  // namespace

TEST(ProjectLoader, TheLoadedDocumentKeepsNoSpareRoom) {
  // Elements gain their current state while they are normalised, and the
  // document its runtime keys: what they grew into is given back.
  TempDir dir;
  std::string elements;
  // No element has a current state, so each of the five gains a member during the load and its
  // object has to grow.
  for (int i = 0; i < 5; ++i)
    elements += std::string(i ? "," : "") + R"({"id": "e)" + std::to_string(i) +
                R"(", "type": "button", "states": {"0": {"text": "a"}, "1": {"text": "b"}}})";
  const std::string text = R"({"pages": [{"id": "p", "elements": [)" + elements + "]}]}";
  // The plain file is written while this list is built; for the bundle it holds just a path, and
  // the archive is created inside the loop.
  for (const std::string file : {dir.write("plain.lumoproj", text), std::string(dir / "bundle.vesk")}) {
    if (ProjectLoader::isZipBundle(file)) writeZip(file, {{"project.json", text}});
    auto document = load(file);
    EXPECT_EQ(document["pages"][0]["elements"][4]["current_state"], "0") << file;
    EXPECT_EQ(document["_bundle_path"], file);
    // The run-time keys are the last members added, so the room has to be given back after them;
    // trimming any earlier would leave the top object with spare room again.
    EXPECT_EQ(withSpareRoom(document), 0) << file;
  }
}

TEST(ProjectLoader, DemoBundleLoads) {
  TempDir dir;
  // The workspace is created beside the bundle, so a copy keeps the demo's own folder unchanged.
  std::string copy = dir / "demo.vesk";
  // The length is passed because an archive contains zero bytes, at which a text copy would stop.
  // Both temporaries live until the call returns, so the data pointer stays valid.
  ASSERT_TRUE(g_file_set_contents(copy.c_str(), readFile(QEN_DEMO_BUNDLE).data(),
                                  static_cast<gssize>(readFile(QEN_DEMO_BUNDLE).size()), nullptr));
  auto document = load(copy);
  ASSERT_TRUE(document["pages"].is_array());
  EXPECT_FALSE(document["pages"].empty());
  EXPECT_EQ(document["_project_path"], currentVersionOf(dir / "demo_workspace"));
}

namespace {

// A sparse file: it takes no room, but its size says `bytes`.
std::string sparseFile(const TempDir& dir, const std::string& name, off_t bytes) {
  std::string path = dir.write(name, "{");
  // Stretching the one-byte file leaves a hole instead of stored data. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(::truncate(path.c_str(), bytes), 0);
  return path;
}

}  // namespace

TEST(ProjectLoader, ADocumentLargerThanTheLimitIsRefusedBeforeItIsRead) {
  // 67,108,865 bytes, one more than the limit of 64 MiB, which makes this the smallest size to be
  // refused.
  const off_t overDefault = (64 << 20) + 1;
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;
  } cases[] = {
      {"plain document", [&](const TempDir& dir) { return sparseFile(dir, "huge.lumoproj", overDefault); }},
      {"document in a bundle",
       [&](const TempDir& dir) {
         std::string bundle = dir / "huge.vesk";
         writeZip(bundle, {{"project.json", kMinimalProject}, {"images/a.png", "A"}});
         // Just the size stated in the archive is raised; the entry remains tiny. The refusal must
         // therefore come from the stated size, before the entry is unpacked.
         qen::testing::setDeclaredSize(bundle, "project.json", static_cast<uint32_t>(overDefault));
         return bundle;
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string error = loadError(c.make(dir));
    // The message shows 64.0 MiB twice, because a single byte over the limit disappears when
    // rounded to one decimal.
    EXPECT_NE(error.find("Project document is 64.0 MiB, larger than the limit of 64.0 MiB (max_document_bytes)"),
              std::string::npos)
        << c.name << ": " << error;
    // Cleaning up runs in the background, so the folder is checked once that has finished.
    ProjectLoader::waitForCleanup();
    EXPECT_FALSE(paths::exists(dir / "huge_workspace")) << c.name;
  }
}

TEST(ProjectLoader, TheDocumentLimitIsASetting) {
  TempDir dir;
  std::string file = dir.write("room.lumoproj", kMinimalProject);
  const std::string size = std::to_string(std::string(kMinimalProject).size());
  // The limit is read again for each load, so changing the variable within one process takes
  // effect at once. The document is 37 bytes long: a limit of 37 lets it load and 36 refuses it.
  g_setenv("QEN_R_MAX_DOCUMENT_BYTES", size.c_str(), TRUE);
  EXPECT_EQ(loadError(file), "") << "a document of just the limit loads";
  g_setenv("QEN_R_MAX_DOCUMENT_BYTES", std::to_string(std::stoi(size) - 1).c_str(), TRUE);
  EXPECT_NE(loadError(file).find("larger than the limit"), std::string::npos);
  // The environment belongs to the whole process, so without this a later test would load its
  // documents under the 36-byte limit.
  g_unsetenv("QEN_R_MAX_DOCUMENT_BYTES");
}
