// Project files whose names are not UTF-8 (a Cyrillic name in a Windows code
// page, a Latin-1 accent) are bytes like any other: the loader opens them,
// the renderer draws them, the document keeps their exact paths.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/document.h"
#include "core/paths.h"
#include "services/project/project_loader.h"
#include "support/workspace_layout.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::TempDir;

namespace {

struct NameCase {
  // Becomes the test's name suffix, so it must hold only characters that GoogleTest accepts there.
  const char* what;
  const char* folder;  // below the test's folder, may be ""
  const char* name;
};

// Every test gets its own folder and copies the demo bundle into it under the case's folder and
// file name. The path is built by joining bytes, without any conversion, so the tests can compare
// it exactly.
class NonUtf8Names : public ::testing::TestWithParam<NameCase> {
 protected:
  std::string placeDemo() {
    const auto& c = GetParam();
    std::string folder = std::string(c.folder).empty() ? dir.path() : dir / c.folder;
    g_mkdir_with_parents(folder.c_str(), 0755);
    std::string path = folder + "/" + c.name;
    std::string bytes = readFile(QEN_DEMO_BUNDLE);
    // The size is passed because the bundle may contain zero bytes. EXPECT is used since ASSERT
    // cannot return from a function with a result.
    EXPECT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    return path;
  }
  TempDir dir;
};

// The renderer run with no display; its status and what it wrote to stderr.
std::pair<int, std::string> render(const std::vector<std::string>& args) {
  // The timeout command ends a renderer that hangs for 120 seconds. The array borrows the strings'
  // memory, which is fine because the call below is synchronous and args outlives it.
  std::vector<gchar*> argv{const_cast<gchar*>("timeout"), const_cast<gchar*>("120"),
                           const_cast<gchar*>(QEN_RENDER_TOOL)};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  // Works on a copy of the environment, so DISPLAY stays set in the test process itself.
  gchar** env = g_environ_unsetenv(g_get_environ(), "DISPLAY");
  gchar* err = nullptr;
  // If the process cannot be started, the status stays -1. That does not read as a normal exit and
  // comes back as 128 + 127 = 255, so it is not mistaken for success.
  int status = -1;
  g_spawn_sync(nullptr, argv.data(), env, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
               nullptr, nullptr, nullptr, &err, &status, nullptr);
  g_strfreev(env);
  std::string text = err ? err : "";
  g_free(err);
  // Death by a signal is reported as a shell would do it: signal 9 gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

}  // namespace

TEST_P(NonUtf8Names, TheLoaderOpensTheBundleAndKeepsItsPath) {
  std::string path = placeDemo();
  // The cases include .VESK and .Oxel, so the extension has to be recognised in any mix of case.
  ASSERT_TRUE(ProjectLoader::isPlayerProjectFile(path));
  ProjectDocument document = runTask(ProjectLoader::loadForEmulator(path, [](double) {}));
  EXPECT_EQ(doc::text(doc::member(document, "_bundle_path")), path);
  const std::string folder = doc::text(doc::member(document, "_project_path"));
  // The workspace path links to the version this load unpacked.
  EXPECT_EQ(folder, qen::testing::currentVersionOf(paths::join(paths::dirname(path), paths::stem(path) + "_workspace")));
  EXPECT_TRUE(paths::isRegularFile(folder + "/project.json"));
  const Json* pages = doc::member(document, "pages");
  ASSERT_TRUE(pages && pages->is_array() && !pages->empty());
}

TEST_P(NonUtf8Names, TheRendererDrawsTheBundle) {
  std::string path = placeDemo();
  auto [status, err] = render({path, dir / "out.png", "--width", "320", "--height", "200"});
  EXPECT_EQ(status, 0) << err;
  GdkPixbuf* png = gdk_pixbuf_new_from_file((dir / "out.png").c_str(), nullptr);
  // Stops here when there is no picture, because the calls below need a valid pixbuf.
  ASSERT_NE(png, nullptr) << err;
  EXPECT_EQ(gdk_pixbuf_get_width(png), 320);
  g_object_unref(png);
}

// The third case puts the odd bytes in the folder alone. In the last one, c0, c1, f5, ff and fe
// never occur in UTF-8, and 80 and bf are continuation bytes with nothing before them. The lambda
// names the tests by what, as the raw names could not serve.
INSTANTIATE_TEST_SUITE_P(Cases, NonUtf8Names,
                         ::testing::Values(NameCase{"Latin1Name", "", "caf\xe9.vesk"},
                                           NameCase{"Windows1251Name", "", "\xc4\xe5\xec\xee.VESK"},
                                           NameCase{"Windows1251Folder", "\xcf\xe0\xef\xea\xe0", "demo.vesk"},
                                           NameCase{"EveryByteOddInUtf8", "\xc0\xc1\xf5\xff", "\x80\xbf\xfe.Oxel"}),
                         [](const auto& info) { return std::string(info.param.what); });
