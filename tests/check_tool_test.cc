/*
 * Runs the real command-line checker as a child process and verifies its exit code, its text and
 * JSON reports, and the files it leaves behind. Each test builds a project in one temporary folder
 * and gives the tool a second one as TMPDIR, so stray files in either can be told apart. runCheck
 * starts the process and returns a CheckRun, which the tests compare with the expected result: 0
 * without errors, 1 with an error finding, 2 when no check could be made.
 */
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/document.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using namespace qen::testing;

namespace {

// After runCheck, `status` holds the exit code if the process ended normally; it stays -1 if the
// process couldn't be started.
struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The real tool, with no display, its temporary files in `tmp`, stopped
// after two minutes (a check that never ends is a failure, not a hang).
CheckRun runCheck(const std::vector<std::string>& args, const std::string& tmp,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // When the time runs out, timeout exits with 124, which matches none of the codes expected here.
  // The casts only satisfy the gchar** parameter.
  std::vector<gchar*> argv{const_cast<gchar*>("timeout"), const_cast<gchar*>("120"),
                           const_cast<gchar*>(QEN_RENDER_TOOL), const_cast<gchar*>("--check")};
  // These pointers borrow from `args`, which outlives the synchronous call below.
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  // This is a copy, so the test's own environment stays as it is. Each later call may move the
  // array, hence the reassignment every time.
  gchar** environment = g_get_environ();
  environment = g_environ_unsetenv(environment, "DISPLAY");
  environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
  environment = g_environ_setenv(environment, "TMPDIR", tmp.c_str(), TRUE);
  for (const auto& [name, value] : env) environment = g_environ_setenv(environment, name.c_str(), value.c_str(), TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  CheckRun run;
  g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &run.status,
               nullptr);
  // A wait status packs the exit code into its higher bits: exit code 2 arrives as 512 and is
  // unpacked to 2 here.
  if (WIFEXITED(run.status)) run.status = WEXITSTATUS(run.status);
  g_strfreev(environment);
  run.out = out ? out : "";
  run.err = err ? err : "";
  g_free(out);
  g_free(err);
  return run;
}

std::string copyDemo(const TempDir& dir) {
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  return bundle;
}

// The button names images/logo.png, which none of the bundles built from this document contain.
const char* kMissingPicture = R"({"pages": [{"id": "Main", "elements": [
  {"id": "logo", "type": "button", "states": {"0": {"left": "10px", "top": "10px", "width": "100px",
    "height": "50px", "image": "images/logo.png"}}}]}]})";

}  // namespace

// The demo is clean: no errors, no warnings.
TEST(CheckTool, TheDemoHasNoFindings) {
  TempDir dir, tmp;
  std::string bundle = copyDemo(dir);
  CheckRun text = runCheck({bundle}, tmp.path());
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  // The leading newline pins the count to the start of a line; without it, "10 errors, 0 warnings"
  // would match as well.
  EXPECT_NE(text.out.find("\n0 errors, 0 warnings\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Summary"), std::string::npos) << text.out;

  CheckRun json = runCheck({bundle, "--json"}, tmp.path());
  EXPECT_EQ(json.status, 0) << json.err;
  Json report = Json::parse(json.out);
  EXPECT_EQ(report["project"], bundle);
  EXPECT_EQ(report["errors"], 0);
  EXPECT_EQ(report["warnings"], 0);
  EXPECT_EQ(report["findings"].size(), 0u) << json.out;
  // A check that looked at nothing would have no findings either, so these counts show that pages
  // were read and pictures decoded.
  EXPECT_GT(report["summary"]["pages"].get<int>(), 0);
  EXPECT_GT(report["summary"]["pictures"].get<int>(), 0);
  EXPECT_GT(report["summary"]["picture_bytes_decoded"].get<long long>(), 0);
  EXPECT_EQ(report["summary"]["link_ids"]["11"], Json::array({"btn1", "settings_lamp"}));
  // Nothing left beside the bundle, nothing in the temporary folder.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"demo.vesk"});
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{});
}

TEST(CheckTool, AnErrorGivesExitOneInTextAndJson) {
  TempDir dir, tmp;
  writeZip(dir / "p.oxel", {{"project.json", kMissingPicture}});
  CheckRun text = runCheck({dir / "p.oxel"}, tmp.path());
  EXPECT_EQ(text.status, 1) << text.err;
  // The match covers the heading, the column spacing and the location, but stops before the
  // message, whose wording may change freely.
  EXPECT_NE(text.out.find("\nPictures\n  error   picture-missing  page Main, element logo, file images/logo.png: "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n1 error, 0 warnings\n"), std::string::npos) << text.out;

  // The flag comes before the path here and after it in the demo test, so both orders are covered.
  CheckRun json = runCheck({"--json", dir / "p.oxel"}, tmp.path());
  EXPECT_EQ(json.status, 1) << json.err;
  Json report = Json::parse(json.out);
  ASSERT_EQ(report["findings"].size(), 1u) << json.out;
  const Json& finding = report["findings"][0];
  EXPECT_EQ(finding["severity"], "error");
  EXPECT_EQ(finding["kind"], "picture-missing");
  EXPECT_EQ(finding["page"], "Main");
  EXPECT_EQ(finding["element"], "logo");
  EXPECT_EQ(finding["file"], "images/logo.png");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"p.oxel"});
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{});
}

TEST(CheckTool, AWarningAloneGivesExitZero) {
  TempDir dir, tmp;
  // Only the far-off left position draws a finding, and as a warning it leaves the exit code at 0.
  std::string project = dir.write("p.lumoproj", R"({"pages": [{"id": "Main", "elements": [
    {"id": "far", "type": "button", "states": {"0": {"left": "5000px"}}}]}]})");
  CheckRun run = runCheck({project, "--json"}, tmp.path());
  EXPECT_EQ(run.status, 0) << run.err;
  Json report = Json::parse(run.out);
  EXPECT_EQ(report["warnings"], 1) << run.out;
  EXPECT_EQ(report["findings"][0]["kind"], "element-outside-canvas");
}

TEST(CheckTool, UnreadableProjectsExitTwo) {
  TempDir dir, tmp;
  dir.write("bad.lumoproj", "{ not json");
  dir.write("notes.txt", "{}");
  writeZip(dir / "nothing.vesk", {{"readme.txt", "no project here"}});
  writeZip(dir / "big.vesk", {{"project.json", kMissingPicture}});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // big.vesk holds the document that gives exit code 1 above, so its 2 here comes from the 10-byte
  // limit. The last two cases are an empty command line and a --page with nothing after it.
  std::vector<Case> cases = {
      {{dir / "missing.vesk"}, {}},
      {{dir / "bad.lumoproj"}, {}},
      {{dir / "notes.txt"}, {}},
      {{dir / "nothing.vesk"}, {}},
      {{dir / "big.vesk", "--json"}, {{"QEN_R_MAX_DOCUMENT_BYTES", "10"}}},
      {{}, {}},
      {{dir / "bad.lumoproj", "--page"}, {}},
  };
  for (const auto& c : cases) {
    CheckRun run = runCheck(c.args, tmp.path(), c.env);
    EXPECT_EQ(run.status, 2) << (c.args.empty() ? "" : c.args[0]) << run.err;
    // Standard output must stay empty even with --json, so a caller gets either a whole report or
    // none.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("qen_r_render: "), std::string::npos) << run.err;
  }
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"bad.lumoproj", "big.vesk", "notes.txt", "nothing.vesk"}));
}
