/*
 * Runs ProjectCheck over small projects written to temporary folders and compares the findings,
 * the summary and the JSON with fixed expectations. One faultless project is built in code, and
 * each entry of a table breaks it in one way, so that a finding can be traced to that change.
 * writeProject ties the two together: the picture first, then the fault, then the JSON file whose
 * path goes to ProjectCheck::run. The entries reach pages, elements and actions by index, so the
 * order inside cleanProject is a contract with the table. Further tests cover refused files, a
 * zipped bundle and the report's key order.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "services/check/project_check.h"
#include "services/project/project_loader.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using namespace qen::testing;

namespace {

// A PNG of the given size, written with Cairo.
std::string writePng(const std::string& path, int width, int height) {
  // Cairo does not create folders, so "images" below a fresh temporary folder has to exist before
  // the PNG is written.
  g_mkdir_with_parents(paths::dirname(path).c_str(), 0755);
  // Nothing is drawn: a new image surface is fully transparent, which is enough where just the
  // size and the decodability count. ARGB32 takes 4 bytes a pixel once decoded.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  return path;
}

// The position is cut to whole pixels and written as CSS text, so 10.7 becomes "10px". The size is
// fixed at 200 by 80, which the cases about elements outside the canvas build on.
Json style(double left, double top) {
  return Json{{"left", std::to_string(static_cast<int>(left)) + "px"},
              {"top", std::to_string(static_cast<int>(top)) + "px"},
              {"width", "200px"},
              {"height", "80px"},
              {"background-color", "#336699"},
              {"text", "Hello"},
              {"font-family", "Tahoma"}};
}

// Gives the element the states "0" and "1" with the same style and no others. The cases that ask
// for state "5" or "9" count on those having no style. Other element types are made from this one
// by overwriting "type".
Json button(const std::string& id, double left = 10, double top = 10) {
  return Json{{"id", id}, {"type", "button"}, {"states", {{"0", style(left, top)}, {"1", style(left, top)}}}};
}

// A project without a single fault: two pages, a sub-page, a picture, a
// scrolling element, a stream, and a LinkID both ways.
Json cleanProject() {
  // Bound in the receiving direction: the LinkID sets what the lamp shows. Erasing the LinkID
  // while the feedback type stays gives the link-id-missing case.
  Json lamp = button("lamp", 300, 10);
  lamp["attributes"] = {{"LinkID", "12"}, {"Type Feedback", "LinkID"}};
  Json go = button("go");
  // The cases address these entries by position: 0 shows a page, 1 sets a state on another
  // element. Swapping them would turn the missing-page case into a changed state value.
  go["action1"] = Json::array({{{"property", "SHOW"}, {"value", "Second"}},
                               {{"property", "State"}, {"value", "1"}, {"target", "lamp"}}});
  Json picture = button("picture", 10, 200);
  // State "0" alone has a picture. Cases put their broken picture into state "1", so the good one
  // stays in use beside it.
  picture["states"]["0"]["image"] = "images/pic.png";
  Json list = button("list", 10, 400);
  list["type"] = "scrolling";
  // Main's list takes the page Items as its scrolled content. This is one half of the circle that
  // the subpage-cycle case closes.
  list["attributes"] = {{"SubPage Show", "Items"}};
  Json camera = button("camera", 600, 400);
  camera["type"] = "stream";
  // Both states carry an address, because one state with a blank address is enough for a warning.
  camera["states"]["0"]["stream-url"] = "rtsp://127.0.0.1:8554/test";
  camera["states"]["1"]["stream-url"] = "rtsp://127.0.0.1:8554/test";
  Json send = button("send", 900, 10);
  // Bound in the sending direction: no feedback type, but an action that sets a value. With that
  // action emptied the LinkID has no effect left and is reported as unused.
  send["attributes"] = {{"LinkID", "20"}};
  send["action1"] = Json::array({{{"property", "Value"}, {"value", "1"}}});
  Json menu = button("menu", 10, 10);
  // The target is a page that has a "name" and no "id", so the clean project also covers
  // references by name.
  menu["action1"] = Json::array({{{"property", "HIDE_SUBPAGE"}, {"value", "SubPage Menu"}}});
  // Page indexes used by the cases: 0 is Main, 1 is Second, 2 is SubPage Menu, 3 is Items. On Main
  // the elements are go 0, lamp 1, picture 2, list 3, camera 4 and send 5. Append new ones at the
  // end, or the cases will break something else than they say.
  return Json{
      {"global_width", 1920},
      {"global_height", 1200},
      {"start_page", "Main"},
      {"pages", Json::array({
                    {{"id", "Main"}, {"elements", Json::array({go, lamp, picture, list, camera, send})}},
                    {{"id", "Second"}, {"link_id", "7"}, {"elements", Json::array({button("back")})}},
                    {{"name", "SubPage Menu"}, {"x", 100}, {"y", 100}, {"width", 400}, {"height", 300},
                     {"elements", Json::array({menu})}},
                    {{"id", "Items"}, {"width", 600}, {"height", 900}, {"elements", Json::array({button("row")})}},
                })},
  };
}

// Returns a reference into the project, so an assignment through it changes the document that is
// written afterwards. The indexes have to exist already.
Json& element(Json& project, size_t page, size_t index) { return project["pages"][page]["elements"][index]; }

// One fault and the finding it has to produce. The kind selects the finding; the other expected
// fields are then compared with it.
struct Case {
  const char* name;
  // Runs before the project is written and may also put files into the folder, such as a broken
  // picture.
  std::function<void(Json& project, const TempDir& dir)> fault;
  const char* kind;
  CheckSeverity severity;
  // An empty page or element is an expectation too: the finding must then name none. A page or
  // element without an id is named by its index from zero, so a page appended to the four existing
  // ones is "#4".
  std::optional<std::string> page;
  std::optional<std::string> element;
  // Unlike page and element, an empty value here means that the file is not compared.
  std::optional<std::string> file = std::nullopt;
};

// The table behind EachFaultIsFoundWithItsKindSeverityAndPlace. A fault may cause findings of
// other kinds as well; the test looks for the named kind.
std::vector<Case> cases() {
  using S = CheckSeverity;
  return {
      {"no pages", [](Json& p, const TempDir&) { p["pages"] = Json::array(); }, "project-without-pages", S::error,
       std::nullopt, std::nullopt},
      {"page without id", [](Json& p, const TempDir&) { p["pages"].push_back({{"elements", Json::array()}}); },
       "page-without-id", S::error, "#4", std::nullopt},
      {"two pages, one id",
       [](Json& p, const TempDir&) { p["pages"].push_back({{"id", "Second"}, {"elements", Json::array()}}); },
       "duplicate-page-id", S::warning, "Second", std::nullopt},
      {"start page missing", [](Json& p, const TempDir&) { p["start_page"] = "Nowhere"; }, "start-page-missing",
       S::error, std::nullopt, std::nullopt},
      {"picture missing", [](Json& p, const TempDir&) { element(p, 0, 2)["states"]["1"]["image"] = "images/gone.png"; },
       "picture-missing", S::error, "Main", "picture", "images/gone.png"},
      {"picture undecodable",
       [](Json& p, const TempDir& dir) {
         // The file exists but holds plain text, which separates this case from a missing picture.
         dir.write("images/broken.png", "not a picture at all");
         element(p, 0, 2)["states"]["1"]["image"] = "images/broken.png";
       },
       "picture-undecodable", S::error, "Main", "picture", "images/broken.png"},
      {"picture too large",
       [](Json& p, const TempDir& dir) {
         // Just 20000 * 1 * 4 = 80000 bytes when decoded, so the width has to trigger this
         // finding, not the memory needed.
         writePng(dir / "images/wide.png", 20000, 1);
         p["pages"][1]["background_image"] = "images/wide.png";
       },
       "picture-too-large", S::error, "Second", std::nullopt, "images/wide.png"},
      {"page pictures beyond the image cache",
       [](Json& p, const TempDir& dir) {
         // 3700 * 3700 * 4 = 54760000 bytes. Neither side comes near the 20000 of the case above,
         // and the finding concerns the page's pictures together, so no file is expected with it.
         writePng(dir / "images/huge.png", 3700, 3700);  // 52 MiB decoded
         p["pages"][1]["background_image"] = "images/huge.png";
       },
       "page-pictures-over-cache", S::warning, "Second", std::nullopt},
      {"icon picture missing", [](Json& p, const TempDir&) { element(p, 0, 0)["states"]["0"]["icon"] = "icons/x.png"; },
       "picture-missing", S::error, "Main", "go", "icons/x.png"},
      {"label font missing",
       [](Json& p, const TempDir&) { element(p, 0, 0)["states"]["0"]["font-family"] = "No Such Family Qx"; },
       "font-missing", S::warning, "Main", "go"},
      {"glyph font missing",
       [](Json& p, const TempDir&) {
         // A missing font for the icon counts as an error, while the same kind for a label's font
         // is a warning.
         auto& s = element(p, 0, 1)["states"]["0"];
         s["icon"] = "f015";
         s["icon-font-family"] = "No Such Icons Qx";
       },
       "font-missing", S::error, "Main", "lamp"},
      {"action shows a missing page",
       [](Json& p, const TempDir&) { element(p, 0, 0)["action1"][0]["value"] = "Nowhere"; }, "page-ref-missing",
       S::error, "Main", "go"},
      {"scrolling content missing",
       [](Json& p, const TempDir&) { element(p, 0, 3)["attributes"]["SubPage Show"] = "Gone"; }, "page-ref-missing",
       S::error, "Main", "list"},
      {"content pages in a circle",
       [](Json& p, const TempDir&) {
         // Items now scrolls Main, while Main's list already scrolls Items. The circle is expected
         // at Main's list, where the walk from the first page enters it, and not at the element
         // added here.
         Json back = button("again");
         back["type"] = "scrolling";
         back["attributes"] = {{"SubPage Show", "Main"}};
         p["pages"][3]["elements"].push_back(back);
       },
       "subpage-cycle", S::error, "Main", "list"},
      {"list with a number",
       [](Json& p, const TempDir&) { element(p, 0, 0)["action0"] = Json::array({{{"property", "State"}}, 5}); },
       "action-refused", S::error, "Main", "go"},
      {"condition children with a text",
       [](Json& p, const TempDir&) {
         // The bad entry sits one level down, inside a condition's children, so the check has to
         // descend into nested actions. The action belongs to the page, hence no element in the
         // expected place.
         p["pages"][1]["action1"] = Json::array({{{"type", "CONDITION"}, {"children", Json::array({"x"})}}});
       },
       "action-refused", S::error, "Second", std::nullopt},
      {"target missing",
       [](Json& p, const TempDir&) { element(p, 0, 0)["action1"][1]["target"] = "nobody"; }, "action-target-missing",
       S::error, "Main", "go"},
      {"delay of a word",
       [](Json& p, const TempDir&) {
         // Added as a third action, which leaves the two valid ones in front of it untouched.
         element(p, 0, 0)["action1"].push_back({{"property", "DELAY"}, {"value", "soon"}});
       },
       "action-ignored", S::warning, "Main", "go"},
      {"shown state without style", [](Json& p, const TempDir&) { element(p, 0, 1)["current_state"] = "5"; },
       "state-without-style", S::error, "Main", "lamp"},
      {"state action without style",
       [](Json& p, const TempDir&) { element(p, 0, 0)["action1"][1]["value"] = "9"; }, "state-without-style",
       S::error, "Main", "go"},
      {"element outside the canvas", [](Json& p, const TempDir&) { p["pages"][1]["elements"][0] = button("back", 2500, 10); },
       "element-outside-canvas", S::warning, "Second", "back"},
      {"element outside the scrolled content",
       [](Json& p, const TempDir&) { p["pages"][3]["elements"][0] = button("row", 10, 1300); },
       "element-outside-canvas", S::warning, "Items", "row"},
      {"id twice on a page", [](Json& p, const TempDir&) { p["pages"][1]["elements"].push_back(button("back", 10, 300)); },
       "duplicate-element-id", S::error, "Second", "back"},
      {"stream address of an unknown scheme",
       [](Json& p, const TempDir&) { element(p, 0, 4)["states"]["1"]["stream-url"] = "camera://front"; },
       "stream-address-invalid", S::error, "Main", "camera"},
      {"stream address without host",
       [](Json& p, const TempDir&) { element(p, 0, 4)["states"]["0"]["stream-url"] = "rtsp:///test"; },
       "stream-address-invalid", S::error, "Main", "camera"},
      {"stream without address",
       [](Json& p, const TempDir&) {
         // A single space rather than an empty text: an address of blanks has to count as empty,
         // not as invalid.
         element(p, 0, 4)["states"]["0"]["stream-url"] = " ";
       },
       "stream-address-empty", S::warning, "Main", "camera"},
      {"LinkID that drives nothing",
       [](Json& p, const TempDir&) { element(p, 0, 5)["action1"] = Json::array(); }, "link-id-unused", S::warning,
       "Main", "send"},
      {"LinkID feedback without LinkID",
       [](Json& p, const TempDir&) { element(p, 0, 1)["attributes"].erase("LinkID"); }, "link-id-missing", S::warning,
       "Main", "lamp"},
      {"bound element without id",
       [](Json& p, const TempDir&) {
         // Added behind "back", so its index on the page is 1 and the finding names it "#1".
         Json anonymous = button("x", 10, 600);
         anonymous.erase("id");
         anonymous["attributes"] = {{"LinkID", "30"}, {"Type Feedback", "LinkID"}};
         p["pages"][1]["elements"].push_back(anonymous);
       },
       "link-id-element-without-id", S::error, "Second", "#1"},
  };
}

// A project folder with the clean project (and its picture) and `fault` applied.
std::string writeProject(const TempDir& dir, const std::function<void(Json&, const TempDir&)>& fault) {
  // Written before the fault runs, so that a fault finds the complete clean folder and could
  // replace the picture.
  writePng(dir / "images/pic.png", 64, 32);
  Json project = cleanProject();
  // The clean test passes nullptr, which becomes an empty std::function; calling that would throw.
  if (fault) fault(project, dir);
  return dir.write("project.lumoproj", project.dump());
}

std::string describe(const CheckReport& report) { return report.toText(); }

}  // namespace

TEST(ProjectCheck, TheCleanProjectHasNoFindings) {
  TempDir dir;
  CheckReport report = ProjectCheck::run(writeProject(dir, nullptr));
  EXPECT_EQ(report.findings().all().size(), 0u) << describe(report);
  EXPECT_EQ(report.summary().pages, 4u);
  // Six elements on Main and one on each of the three other pages.
  EXPECT_EQ(report.summary().elements, 9u);
  EXPECT_EQ(report.summary().pictures, 1u);
  // Counted by decoded size, 8192 bytes here, not by the size of the PNG file.
  EXPECT_EQ(report.summary().pictureBytesDecoded, 64u * 32u * 4u);
  // "12" of the lamp and "20" of the send button. The "7" belongs to a page and is listed apart
  // from them.
  ASSERT_EQ(report.summary().linkIds.size(), 2u);
  EXPECT_EQ(report.summary().linkIds[0].first, "12");
  EXPECT_EQ(report.summary().linkIds[0].second, std::vector<std::string>{"lamp"});
  ASSERT_EQ(report.summary().pageLinkIds.size(), 1u);
  EXPECT_EQ(report.summary().pageLinkIds[0].first, "7");
}

TEST(ProjectCheck, EachFaultIsFoundWithItsKindSeverityAndPlace) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so pictures written by one fault cannot hide or cause a finding
    // in the next.
    TempDir dir;
    CheckReport report = ProjectCheck::run(writeProject(dir, c.fault));
    // Keeps the first finding of the wanted kind; later ones of that kind do not replace it, so
    // the order of findings matters where a fault yields several.
    const CheckFinding* found = nullptr;
    for (const auto& f : report.findings().all())
      if (f.kind == c.kind) found = found ? found : &f;
    // A missing finding leaves the whole test, since the pointer is used below, and the remaining
    // cases do not run. The softer checks after it let the loop go on.
    ASSERT_NE(found, nullptr) << describe(report);
    EXPECT_EQ(found->severity, c.severity) << describe(report);
    EXPECT_EQ(found->place.page, c.page) << describe(report);
    EXPECT_EQ(found->place.element, c.element) << describe(report);
    if (c.file) EXPECT_EQ(found->place.file, c.file) << describe(report);
    EXPECT_FALSE(found->message.empty());
    if (c.severity == CheckSeverity::error) EXPECT_TRUE(report.hasErrors());
  }
}

TEST(ProjectCheck, UnreadableProjectsAreRefusedWhole) {
  TempDir dir;
  dir.write("bad.lumoproj", "{ not json");
  dir.write("list.lumoproj", "[1, 2]");
  // A valid JSON object in a file with another ending: readable content alone does not make it a
  // project.
  dir.write("notes.txt", "{}");
  // A sound zip archive that holds no project document.
  writeZip(dir / "empty.vesk", {{"readme.txt", "no project here"}});
  for (const std::string name : {"missing.vesk", "bad.lumoproj", "list.lumoproj", "notes.txt", "empty.vesk"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(ProjectCheck::run(dir / name), ProjectCheck::Unreadable);
  }
}

TEST(ProjectCheck, ABundleIsCheckedWithoutLeavingAnythingBehind) {
  TempDir dir;
  // The picture is made in a second folder, because the first may hold nothing but the bundle when
  // its contents are compared at the end.
  TempDir project;
  writePng(project / "images/pic.png", 64, 32);
  Json document = cleanProject();
  // One picture is in the bundle and one is not. The single finding expected below shows that
  // pictures are looked up among the bundle's own files.
  element(document, 0, 2)["states"]["1"]["image"] = "images/gone.png";
  writeZip(dir / "p.vesk", {{"project.json", document.dump()}, {"images/pic.png", readFile(project / "images/pic.png")}});
  auto scratchFolders = [] {
    std::vector<std::string> found;
    for (const auto& name : namesIn(g_get_tmp_dir()))
      if (name.rfind("qen-r-check-", 0) == 0) found.push_back(name);
    return found;
  };
  // Scratch folders of earlier checks go in the background.
  ProjectLoader::waitForCleanup();
  const auto before = scratchFolders();
  CheckReport report = ProjectCheck::run(dir / "p.vesk");
  // The folder of this check is also removed in the background; without the wait the comparison
  // could still see it.
  ProjectLoader::waitForCleanup();
  EXPECT_EQ(scratchFolders(), before);
  EXPECT_EQ(report.summary().pictures, 1u) << describe(report);
  ASSERT_EQ(report.findings().all().size(), 1u) << describe(report);
  EXPECT_EQ(report.findings().all()[0].kind, "picture-missing");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"p.vesk"});
}

TEST(ProjectCheck, TheJsonKeepsItsShape) {
  TempDir dir;
  // A missing start page gives exactly one finding, with no page, element or file, which is the
  // case where the keys could go missing.
  CheckReport report = ProjectCheck::run(writeProject(dir, [](Json& p, const TempDir&) { p["start_page"] = "X"; }));
  Json out = report.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // Compares the order as well as the names, so the JSON type has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "errors", "warnings", "findings", "summary"}));
  ASSERT_EQ(out["findings"].size(), 1u);
  std::vector<std::string> findingKeys;
  for (const auto& [key, value] : out["findings"][0].items()) findingKeys.push_back(key);
  EXPECT_EQ(findingKeys, (std::vector<std::string>{"severity", "kind", "page", "element", "file", "message"}));
  EXPECT_EQ(out["findings"][0]["severity"], "error");
  // A place that does not apply stays in the output as null; its key is not left out.
  EXPECT_TRUE(out["findings"][0]["page"].is_null());
  EXPECT_EQ(out["errors"], 1);
  std::vector<std::string> summaryKeys;
  for (const auto& [key, value] : out["summary"].items()) summaryKeys.push_back(key);
  // Pins the first five keys; others may follow them without failing the test.
  EXPECT_EQ(std::vector<std::string>(summaryKeys.begin(), summaryKeys.begin() + 5),
            (std::vector<std::string>{"pages", "elements", "pictures", "picture_bytes_decoded", "link_ids"}));
  EXPECT_EQ(out["summary"]["link_ids"]["12"], Json::array({"lamp"}));
}
