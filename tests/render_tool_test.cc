#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>

#include <string>

#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

struct RenderRun {
  int status = -1;
  std::string err;
};

// Runs the renderer with no display at all.
RenderRun render(const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>(QEN_RENDER_TOOL)};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "DISPLAY");
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  gchar* err = nullptr;
  RenderRun run;
  g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err, &run.status,
               nullptr);
  g_strfreev(env);
  run.err = err ? err : "";
  g_free(err);
  return run;
}

}  // namespace

TEST(RenderTool, RendersTheDemoWithoutADisplay) {
  TempDir dir;
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  ASSERT_TRUE(g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  RenderRun run = render({bundle, dir / "out.png", "--width", "320", "--height", "200"});
  EXPECT_EQ(run.status, 0) << run.err;
  GdkPixbuf* png = gdk_pixbuf_new_from_file((dir / "out.png").c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 200);
  g_object_unref(png);
}

TEST(RenderTool, FailuresExitNonZeroWithOneLine) {
  TempDir dir;
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  std::vector<std::vector<std::string>> cases = {
      {dir / "missing.vesk", dir / "out.png"},
      {bundle, dir / "out.png", "--page", "no such page"},
      {bundle, dir / "out.png", "--width", "zero"},
      {bundle},
  };
  for (const auto& args : cases) {
    RenderRun run = render(args);
    EXPECT_NE(run.status, 0) << args.back();
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("qen_r_render: ", 0), 0u) << run.err;
  }
}
