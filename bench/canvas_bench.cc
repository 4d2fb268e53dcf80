// Canvas redraw costs on a generated page of 500 elements at 1920 x 1200,
// each printed beside one full-screen blended image blit measured in the same
// run; and the whole qen_r_render process (wall time, peak resident memory)
// for the given project and for two generated ones: 50 overlapping, nearly
// full-screen elements, and 5,000 small elements.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blit_unit.h"
#include "core/document.h"
#include "core/paths.h"
#include "emulator/live/action_runner.h"
#include "emulator/scene/emulator_element_registry.h"
#include "emulator/scene/emulator_canvas.h"
#include "emulator/scene/emulator_image_cache.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

// Adds whole seconds and nanoseconds as milliseconds, so 1 s and 500,000,000 ns give 1500. A
// reading has meaning only as a difference from an earlier one on the same thread, and work handed
// to other threads is not in it.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Wall time, and the CPU time of this thread: the second does not count the
// time the thread waited for a core another process held.
struct Timing {
  double wall = 0, cpu = 0;
};

// Runs `f` once on the calling thread. The braces evaluate left to right, so the wall clock is
// stopped before the second CPU reading is taken.
Timing timeOf(const std::function<void()>& f) {
  auto start = Clock::now();
  const double cpuStart = threadCpuMs();
  f();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), threadCpuMs() - cpuStart};
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. Three values 90,
// 70, 80 give index 1 of the sorted list, 80; an even count gives the upper of the two middle
// values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall and CPU medians are taken separately, so the two numbers of the result may come from
// different runs.
Timing median(const std::vector<Timing>& v) {
  std::vector<double> walls, cpus;
  for (const auto& t : v) {
    walls.push_back(t.wall);
    cpus.push_back(t.cpu);
  }
  return {median(walls), median(cpus)};
}

// XORs the base colour with a multiple of `i`, so each index gets a file and a colour of its own.
// For 20 the multiple is 0x14283c and the fill becomes 0x3372e4c3; the last byte is alpha, so the
// pictures are mostly translucent and need blending.
std::string writeImage(const std::string& dir, int i) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
  gdk_pixbuf_fill(pb, 0x3366ccff ^ static_cast<guint32>(i * 0x010203));
  std::string path = dir + "/img" + std::to_string(i) + ".png";
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return path;
}

Json generatedPage(const std::string& dir) {
  Json elements = Json::array();
  for (int i = 0; i < 500; ++i) {
    // A grid of 25 columns and 20 rows; `i / 25` must stay an integer division to give the row.
    // Cells of 76 x 58 leave gaps around elements of 70 x 50, so none overlap. Element 499 lands
    // at 1828, 1122 and ends at 1898, 1172, inside the page.
    double left = (i % 25) * 76 + 4, top = (i / 25) * 58 + 20;
    Json s0 = {{"left", std::to_string(left) + "px"}, {"top", std::to_string(top) + "px"},
               {"width", "70px"}, {"height", "50px"},
               {"background-color", "#2d3440"}, {"border-width", "2px"}, {"border-color", "#90a4ae"},
               {"border-radius", "8px"}, {"text", "Button " + std::to_string(i)}, {"text-color", "#ffffff"},
               {"font-family", "Tahoma"}, {"font-size", "12px"}};
    // Feedback from the control link: showing the page keeps each state.
    Json e = {{"id", "e" + std::to_string(i)}, {"type", "button"}, {"attributes", {{"Type Feedback", "LinkID"}}}};
    // The first 20 elements, the top row but for its last five places, become sliders with values
    // 0, 5, up to 95. Their state 0 replaces the button style built above, and they skip the
    // picture step below.
    if (i < 20) {
      e["type"] = "slider";
      e["attributes"]["Value"] = std::to_string(i * 5);
      s0 = {{"left", std::to_string(left) + "px"}, {"top", std::to_string(top) + "px"}, {"width", "70px"},
            {"height", "20px"}, {"background-color", "#37474f"}, {"border-radius", "10px"},
            {"slider-touch-size", "16px"}};
      Json s1 = {{"background-color", "#4fc3f7"}, {"border-radius", "10px"}};
      e["states"] = {{"0", s0}, {"1", s1}};
      elements.push_back(e);
      continue;
    }
    // Sliders have already left the loop, so this takes 20, 30, up to 490: 48 buttons with a
    // picture each.
    if (i % 10 == 0) {
      s0["image"] = writeImage(dir, i);
      s0["image-size"] = "center";
    }
    // Copied after the picture was added, so that state 1 keeps it and differs from state 0 in its
    // two colours alone.
    Json s1 = s0;
    s1["background-color"] = "#f5a623";
    s1["border-color"] = "#ffe0a3";
    e["states"] = {{"0", s0}, {"1", s1}};
    elements.push_back(e);
  }
  Json page = {{"id", "p"}, {"background_color", "#1b1f27"}, {"elements", elements}};
  return Json{{"global_width", 1920}, {"global_height", 1200}, {"_project_path", dir}, {"pages", Json::array({page})}};
}

// Sleeps in the main loop until a source is ready, then looks again. The condition therefore has
// to be one that main-loop work brings about.
void runLoopUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  // Runs what is still ready without blocking, so that leftovers are done before the caller goes
  // on to a timed step.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}


// A project document of `count` elements of width x height units, placed by
// `place`, with borders, rounded corners and labels.
std::string writeProject(const std::string& dir, const std::string& name, int count, double width, double height,
                         const std::function<std::pair<double, double>(int)>& place) {
  Json elements = Json::array();
  for (int i = 0; i < count; ++i) {
    auto [left, top] = place(i);
    // std::to_string writes a double with six decimals, so a left of 1.5 becomes "1.500000px".
    Json s0 = {{"left", std::to_string(left) + "px"}, {"top", std::to_string(top) + "px"},
               {"width", std::to_string(width) + "px"}, {"height", std::to_string(height) + "px"},
               {"background-color", i % 2 ? "#2d3440" : "#40342d"}, {"border-width", "2px"},
               {"border-color", "#90a4ae"}, {"border-radius", "8px"}, {"text", "Element " + std::to_string(i)},
               {"text-color", "#ffffff"}, {"font-family", "Tahoma"}, {"font-size", "14px"}};
    elements.push_back({{"id", "e" + std::to_string(i)}, {"type", "button"}, {"states", {{"0", s0}}}});
  }
  Json page = {{"id", "p"}, {"background_color", "#1b1f27"}, {"elements", elements}};
  Json document = {{"global_width", 1920}, {"global_height", 1200}, {"pages", Json::array({page})}};
  std::string path = dir + "/" + name + ".lumoproj";
  std::string text = document.dump();
  g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
  return path;
}

struct ProcessRun {
  double wallMs = 0;
  long peakKb = 0;
  int status = -1;
};

// Runs a command and measures that one process: its wall time and peak RSS.
ProcessRun measure(const std::vector<std::string>& args) {
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn has
  // returned; the list ends with a null as the call requires.
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  ProcessRun run;
  GPid pid = 0;
  auto start = Clock::now();
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for wait4 below. Without it GLib would detach the
  // process, and neither its exit status nor its memory use could be collected here.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &pid, nullptr))
    return run;
  struct rusage usage {};
  int status = 0;
  // wait4 gives the usage of this one child. RUSAGE_CHILDREN would report the largest of all
  // children so far, so a small project measured after a big one would show the big one's peak.
  wait4(pid, &status, 0, &usage);
  run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Linux gives ru_maxrss in KiB; the printout divides by 1024, so 153600 is shown as 150.0 MiB.
  run.peakKb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Each of the three runs is a new process that overwrites the same output file. Time is reported
// as the median, memory as the largest peak; `goal` is text to print and is not checked.
void printRenderer(const std::string& tool, const std::string& project, const std::string& label,
                   const std::string& out, const char* goal) {
  std::vector<double> walls;
  long peakKb = 0;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    ProcessRun run = measure({tool, project, out});
    walls.push_back(run.wallMs);
    peakKb = std::max(peakKb, run.peakKb);
    status = std::max(status, run.status);
  }
  std::printf("qen_r_render %s: %.0f ms wall (median of 3), peak RSS %.1f MiB%s%s\n", label.c_str(), median(walls),
              peakKb / 1024.0, goal, status == 0 ? "" : "  (FAILED)");
}

// Writes straight into the document, so a change shows at the canvas's next renderFrame. The loop
// needs the reference: a copy of each element would leave the document as it was.
void setAllStates(Json& document, const char* key) {
  for (auto& e : document["pages"][0]["elements"]) e["current_state"] = key;
}

}  // namespace

int main(int argc, char** argv) {
  gchar* tmp = g_dir_make_tmp("qen-canvas-bench-XXXXXX", nullptr);
  std::string dir = tmp;
  g_free(tmp);
  const auto unit = bench::blitUnit();
  const Timing blit{unit.wallMs, unit.cpuMs};
  std::printf("full-screen OVER blit:                   %7.2f ms wall, %7.2f ms CPU (%s)\n", blit.wall, blit.cpu,
              unit.fromRun ? "this run's unit" : "measured here");

  std::vector<Timing> first, all, one;
  size_t pictureBytes = 0;
  bool identical = true;
  for (int run = 0; run < 7; ++run) {
    // A new document for each run, so the states set at the end of one run do not carry over to
    // the next.
    Json document = generatedPage(dir);
    EmulatorElementRegistry registry;
    ActionRunner runner(
        document, registry, nullptr, [] {}, [](std::string, bool) -> Task<void> { co_return; },
        [](std::string) -> Task<void> { co_return; }, [](std::string) {});
    bool dirty = false;
    EmulatorCanvas canvas(document, runner, nullptr, nullptr);
    canvas.setInvalidateHandler([&dirty] { dirty = true; });
    canvas.setViewport(1920, 1200);
    canvas.renderFrame();
    runLoopUntil([&] { return canvas.currentPage().has_value() && !canvas.loadingImages(); });
    // Pictures are in the image cache, as page navigation leaves them.
    {
      EmulatorCanvas fresh(document, runner, nullptr, nullptr);
      fresh.setViewport(1920, 1200);
      fresh.renderFrame();  // shows the start page right after this frame
      runLoopUntil([&] { return fresh.currentPage().has_value(); });
      // The untimed frame and loop above bring the page up, so this frame is the one that paints
      // it from nothing.
      first.push_back(timeOf([&] { fresh.renderFrame(); }));
    }
    // Paints the page untimed first; otherwise the next timing would hold the first paint as well
    // as the change of state.
    canvas.renderFrame();
    setAllStates(document, "1");
    all.push_back(timeOf([&] { canvas.renderFrame(); }));
    pictureBytes = std::max(pictureBytes, canvas.pictures().bytes());
    // Back to state 0 with an untimed frame, so that element 250 is the one difference left for
    // the next timing. It is a button with a picture, at 4, 600.
    setAllStates(document, "0");
    canvas.renderFrame();
    document["pages"][0]["elements"][250]["current_state"] = "1";
    one.push_back(timeOf([&] { canvas.renderFrame(); }));

    if (run == 0) {
      // The picture after the small redraw equals a fresh full paint.
      Json copy = document;
      EmulatorCanvas reference(copy, runner, nullptr, nullptr);
      reference.setViewport(1920, 1200);
      reference.renderFrame();
      runLoopUntil([&] { return reference.currentPage().has_value(); });
      reference.renderFrame();
      canvas.renderFrame();
      // Compares whole rows, stride times 1200, which relies on both canvases having the same
      // viewport.
      identical = std::memcmp(cairo_image_surface_get_data(canvas.backing()),
                              cairo_image_surface_get_data(reference.backing()),
                              static_cast<size_t>(cairo_image_surface_get_stride(canvas.backing())) * 1200) == 0;
    }
  }
  // Divides wall by wall and CPU by CPU: 12 ms against a blit of 4 ms prints as 3.00 x. Goals are
  // shown beside the figures and do not affect the exit code.
  auto row = [&](const char* label, const std::vector<Timing>& runs, const char* goal) {
    const Timing m = median(runs);
    std::printf("%s %7.2f ms wall (%.2f x blit), %7.2f ms CPU (%.2f x blit)%s\n", label, m.wall, m.wall / blit.wall,
                m.cpu, m.cpu / blit.cpu, goal);
  };
  row("(1) first paint of the page:            ", first, "");
  row("(2) redraw, every element's state:      ", all, ", goal <= 6");
  row("(3) redraw, one element's state:        ", one, ", goal <= 1.5");
  std::printf("picture after (3) equals a fresh paint:  %s\n", identical ? "yes" : "NO");
  std::printf("painted pictures kept after (2):         %7.1f MiB (budget %.0f MiB)\n", pictureBytes / 1048576.0,
              PictureStore::defaultBudget(1920, 1200) / 1048576.0);

  if (argc > 1) {
    // The whole renderer process for projects: wall time and peak memory.
    const std::string tool = argv[1];
    if (argc > 2) printRenderer(tool, argv[2], argv[2], dir + "/out.png", "");
    // Each element is shifted by 2 and 1.5 units; the last, 49, starts at 98, 73.5 and ends at
    // 1898, 1173.5, so the whole stack stays on the page.
    std::string overlapping = writeProject(dir, "overlapping", 50, 1800, 1100,
                                           [](int i) { return std::pair<double, double>(i * 2, i * 1.5); });
    printRenderer(tool, overlapping, "50 overlapping near-full-screen elements", dir + "/out.png",
                  "  (goal < 150 MiB)");
    // The remainders scatter the elements but keep them on the page: left is at most 1819 and top
    // at most 1099, plus 100 for the size. Element 50 goes to 30, 378.
    std::string many = writeProject(dir, "many", 5000, 100, 100, [](int i) {
      return std::pair<double, double>((i * 37) % 1820, ((i * 53) / 7) % 1100);
    });
    printRenderer(tool, many, "5,000 small elements", dir + "/out.png", "");
  }
  // Comes last because the pictures, the generated projects and the renderer's output all lie in
  // this folder.
  paths::removeTree(dir);
  // The exit code tells whether the partial redraw matched the full paint, not whether the timings
  // were good.
  return identical ? 0 : 1;
}
