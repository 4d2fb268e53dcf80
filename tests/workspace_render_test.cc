// Two renderers of one bundle at once, over and over, while a third process
// loads it over and over, each load unpacking a new version: no picture may
// go missing from a render, and a render that lost one would have to fail.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using namespace qen::testing;

namespace {

constexpr int kPictures = 200;
constexpr int kColumns = 20;
constexpr int kSide = 10;               // canvas units (and pixels) per picture
// Per renderer: 200 renders in all. The sanitizer build starts each render
// several times slower, so it runs fewer to stay within its time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRenders = 15;
#else
constexpr int kRenders = 100;
#endif

guint32 colourOf(int i) {
  return (static_cast<guint32>((i * 37) % 200 + 30) << 16) | (static_cast<guint32>((i * 91) % 200 + 30) << 8) |
         static_cast<guint32>((i * 53) % 200 + 30);
}

std::string pngBytes(guint32 rgb) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  gdk_pixbuf_fill(pb, (rgb << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

void writeBundle(const std::string& path) {
  std::string elements;
  std::vector<ZipItem> items;
  for (int i = 0; i < kPictures; ++i) {
    const int x = (i % kColumns) * kSide, y = (i / kColumns) * kSide;
    if (i) elements += ",";
    elements += R"({"id": "e)" + std::to_string(i) + R"(", "type": "button", "states": {"0": {"left": ")" +
                std::to_string(x) + R"(px", "top": ")" + std::to_string(y) + R"(px", "width": "10px", "height": "10px",
                "background-color": "#ffffff", "image": "images/p)" + std::to_string(i) + R"(.png"}}})";
    items.push_back({"images/p" + std::to_string(i) + ".png", pngBytes(colourOf(i))});
  }
  items.push_back(ZipItem{"project.json", R"({"global_width": )" + std::to_string(kColumns * kSide) +
                                                          R"(, "global_height": )" +
                                                          std::to_string((kPictures / kColumns) * kSide) +
                                                          R"(, "pages": [{"id": "p", "background_color": "#ffffff",
                                                          "elements": [)" + elements + "]}]}"});
  writeZip(path, items);
}

struct Outcome {
  int renders = 0;
  int failed = 0;        // non-zero exit
  int lostPictures = 0;  // exit 0, but a picture is not in the output
  std::string firstProblem;
};

// Pictures of the written PNG that do not show their colour.
int missingPictures(const std::string& png) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pb) return kPictures;
  int missing = 0;
  for (int i = 0; i < kPictures; ++i) {
    const int x = (i % kColumns) * kSide + kSide / 2, y = (i / kColumns) * kSide + kSide / 2;
    const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    if (((guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2]) != colourOf(i)) ++missing;
  }
  g_object_unref(pb);
  return missing;
}

// Renders the bundle again and again.
Outcome renderLoop(const std::string& bundle, const std::string& out) {
  Outcome outcome;
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "DISPLAY");
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  for (int round = 0; round < kRenders; ++round) {
    std::vector<gchar*> argv{const_cast<gchar*>("timeout"), const_cast<gchar*>("120"),
                             const_cast<gchar*>(QEN_RENDER_TOOL), const_cast<gchar*>(bundle.c_str()),
                             const_cast<gchar*>(out.c_str()), nullptr};
    gchar* err = nullptr;
    int status = -1;
    g_spawn_sync(nullptr, argv.data(), env, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
                 nullptr, nullptr, nullptr, &err, &status, nullptr);
    std::string errText = err ? err : "";
    g_free(err);
    ++outcome.renders;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++outcome.failed;
      if (outcome.firstProblem.empty()) outcome.firstProblem = "render " + std::to_string(round) + " failed: " + errText;
      continue;
    }
    if (int missing = missingPictures(out)) {
      ++outcome.lostPictures;
      if (outcome.firstProblem.empty())
        outcome.firstProblem = "render " + std::to_string(round) + " exited 0 without " + std::to_string(missing) +
                               " of its pictures";
    }
  }
  g_strfreev(env);
  return outcome;
}

}  // namespace

// Two processes render the bundle again and again while this one loads it
// again and again, each load unpacking a new version and making it the
// current one: what each renderer loaded must stay readable all the while.
TEST(WorkspaceRender, RenderersNeverLoseAPictureToOtherProcessesLoadingTheBundle) {
  TempDir dir;
  const std::string bundle = dir / "shared.vesk";
  writeBundle(bundle);
  Outcome outcomes[2];
  std::atomic<int> rendering{2};
  std::vector<std::thread> renderers;
  for (int i = 0; i < 2; ++i)
    renderers.emplace_back([&, i] {
      outcomes[i] = renderLoop(bundle, dir / ("out" + std::to_string(i) + ".png"));
      --rendering;
    });
  int loads = 0;
  std::string loadError;
  while (rendering > 0) {
    ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);  // a new version every time
    try {
      runTask(ProjectLoader::loadForEmulator(bundle, nullptr), 60000);
      ++loads;
    } catch (const std::exception& e) {
      if (loadError.empty()) loadError = e.what();
    }
  }
  for (auto& r : renderers) r.join();
  EXPECT_EQ(loadError, "");
  EXPECT_GT(loads, kRenders) << "the loads ran beside the renders";
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.renders, kRenders);
    EXPECT_EQ(outcome.lostPictures, 0) << outcome.firstProblem;
    EXPECT_EQ(outcome.failed, 0) << outcome.firstProblem;
  }
}
