// Memory a shown project holds, per byte of its document (project.json), in a real
// window (run under Xvfb: xvfb-run -a -s '-screen 0 1920x1200x24'
// memory_bench), for two shapes of document: many small elements, and
// fewer elements with long texts. Each is loaded with the player's loader
// and shown by an emulator screen as the application does (the loaded
// document is handed over to the screen, and what is left of it let go
// once the page is shown); the figure is the
// resident memory after the first page is drawn minus before the load,
// with freed memory handed back to the system both times. Beside it, in
// the same run: Python's json.load of the same file (bytes it holds,
// tracemalloc), and the offscreen renderer's peak resident memory against
// its peak on an empty project.
//
//   memory_bench [QEN_R_RENDER]   (default: ./qen_r_render beside it)

#include <glib.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/document.h"
#include "core/task.h"
#include "screens/emulator_screen.h"
#include "services/project/project_loader.h"
#include "support/temp_dir.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

long residentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

long settledResident() {
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  malloc_trim(0);
  return residentBytes();
}

template <class F>
bool iterateUntil(F done, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  return true;
}

void iterateFor(double seconds) {
  iterateUntil([] { return false; }, seconds);
}

Json style(int left, int top, int width, int height, const std::string& text) {
  return Json{{"left", std::to_string(left) + "px"}, {"top", std::to_string(top) + "px"},
              {"width", std::to_string(width) + "px"}, {"height", std::to_string(height) + "px"},
              {"background-color", "#336699"}, {"text-color", "#ffffff"}, {"font-size", "14px"}, {"text", text}};
}

// 30,000 small buttons on 100 pages.
std::string manySmallElements() {
  Json pages = Json::array();
  int n = 0;
  for (int p = 0; p < 100; ++p) {
    Json elements = Json::array();
    for (int e = 0; e < 300; ++e, ++n) {
      const int x = (e % 20) * 96, y = (e / 20) * 80;
      elements.push_back({{"id", "e" + std::to_string(n)},
                          {"type", "button"},
                          {"attributes", {{"LinkID", std::to_string(1000 + n)}, {"Type Feedback", "LinkID"}}},
                          {"states", {{"0", style(x, y, 90, 70, "Off " + std::to_string(n))},
                                      {"1", style(x, y, 90, 70, "On " + std::to_string(n))}}}});
    }
    pages.push_back({{"id", "page" + std::to_string(p)}, {"name", "Page " + std::to_string(p)},
                     {"background_color", "#1b1f27"}, {"elements", elements}});
  }
  return Json{{"global_width", 1920}, {"global_height", 1200}, {"pages", pages}}.dump();
}

// 2,000 labels of about 7 KB of text each, on 20 pages.
std::string longTexts() {
  std::string words;
  const char* pool[] = {"panel ", "meeting ", "room ", "light ", "scene ", "volume ", "screen ", "camera "};
  for (int i = 0; words.size() < 7000; ++i) words += pool[(i * 7) % 8];
  Json pages = Json::array();
  int n = 0;
  for (int p = 0; p < 20; ++p) {
    Json elements = Json::array();
    for (int e = 0; e < 100; ++e, ++n) {
      const int x = (e % 10) * 192, y = (e / 10) * 120;
      elements.push_back({{"id", "t" + std::to_string(n)},
                          {"type", "label"},
                          {"states", {{"0", style(x, y, 190, 118, std::to_string(n) + " " + words)}}}});
    }
    pages.push_back({{"id", "page" + std::to_string(p)}, {"name", "Page " + std::to_string(p)},
                     {"background_color", "#1b1f27"}, {"elements", elements}});
  }
  return Json{{"global_width", 1920}, {"global_height", 1200}, {"pages", pages}}.dump();
}

struct Held {
  long loaded = 0;         // the loaded document alone
  long duringOpening = 0;  // before the loader's document (handed over) is let go
  long shown = 0;          // after the loaded document is let go
  bool ok = false;
};

Held shownProjectHolds(const std::string& file) {
  Held held;
  const long before = settledResident();
  auto document = std::make_unique<ProjectDocument>();
  bool loaded = false;
  auto flow = [](std::string path, ProjectDocument& out, bool& loaded) -> Task<void> {
    out = co_await ProjectLoader::loadForEmulator(path, [](double) {});
    loaded = true;
  };
  {
    TaskScope scope;
    scope.spawn(flow(file, *document, loaded));
    if (!iterateUntil([&] { return loaded; }, 120)) return held;
  }
  held.loaded = settledResident() - before;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1200);
  auto screen = std::make_unique<EmulatorScreen>(std::move(*document));
  gtk_container_add(GTK_CONTAINER(window), screen->widget());
  gtk_widget_show_all(window);
  held.ok = iterateUntil([&] { return screen->framesDrawn() > 0 && screen->canvas().currentPage().has_value(); }, 60);
  iterateFor(0.3);
  held.duringOpening = settledResident() - before;
  document.reset();
  iterateFor(0.3);
  held.shown = settledResident() - before;
  screen.reset();
  gtk_widget_destroy(window);
  iterateFor(0.3);
  return held;
}

// Bytes Python's json.load holds for the file.
long pythonHolds(const std::string& file) {
  const std::string script =
      "import json, sys, tracemalloc\n"
      "tracemalloc.start()\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    d = json.load(f)\n"
      "print(tracemalloc.get_traced_memory()[0])\n";
  gchar* out = nullptr;
  int status = 0;
  const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), file.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                    nullptr, &status, nullptr))
    return -1;
  const long bytes = out ? std::atol(out) : -1;
  g_free(out);
  return status == 0 ? bytes : -1;
}

// The renderer's peak resident memory rendering the project, in bytes.
long renderPeak(const std::string& render, const std::string& project, const std::string& png) {
  const std::string timeFile = png + ".time";
  const char* argv[] = {"/usr/bin/time", "-f", "%M", "-o", timeFile.c_str(), render.c_str(), project.c_str(),
                        png.c_str(), nullptr};
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                    nullptr, nullptr, nullptr, &status, nullptr) ||
      status != 0)
    return -1;
  std::ifstream in(timeFile);
  long kb = -1;
  in >> kb;
  return kb * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  g_main_context_acquire(nullptr);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "memory_bench: no display (run under xvfb-run)\n");
    return 2;
  }
  const std::string render = argc > 1 ? argv[1] : "./qen_r_render";
  testing::TempDir dir;
  const std::string empty = dir.path() + "/empty.lumoproj";
  std::ofstream(empty)
      << R"({"global_width":1920,"global_height":1200,"pages":[{"id":"p","elements":[]}]})";
  const long emptyPeak = renderPeak(render, empty, dir.path() + "/empty.png");

  int failed = 0;
  const std::pair<const char*, std::string (*)()> shapes[] = {{"many small elements", &manySmallElements},
                                                              {"long texts", &longTexts}};
  for (const auto& [name, make] : shapes) {
    const std::string file = dir.path() + "/" + (name[0] == 'm' ? "small" : "texts") + ".lumoproj";
    const std::string json = make();
    std::ofstream(file, std::ios::binary) << json;
    const double size = static_cast<double>(json.size());
    const Held held = shownProjectHolds(file);
    const long python = pythonHolds(file);
    const long peak = renderPeak(render, file, file + ".png");
    failed |= !held.ok;
    std::printf("%s: project.json %.1f MB; shown project holds %.1f MB = %.2f bytes per byte (while opening %.2f, the loaded "
                "document alone %.2f); "
                "python json.load %.2f; qen_r_render peak %.2f bytes per byte (%.1f MB above an empty project)%s\n",
                name, size / 1e6, static_cast<double>(held.shown) / 1e6, static_cast<double>(held.shown) / size,
                static_cast<double>(held.duringOpening) / size, static_cast<double>(held.loaded) / size,
                static_cast<double>(python) / size,
                static_cast<double>(peak - emptyPeak) / size, static_cast<double>(peak - emptyPeak) / 1e6,
                held.ok ? "" : "  (the page was NOT shown)");
  }
  return failed;
}
