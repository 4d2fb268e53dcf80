// Frame time while a finger drags a scrolling list of 200 rows of controls
// (a label, two buttons and a slider per row) at 1920 x 1200, beside one
// full-screen blended blit measured in the same run. Goal: a drag frame
// costs at most 3 blits.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "blit_unit.h"
#include "core/document.h"
#include "emulator/live/action_runner.h"
#include "emulator/scene/emulator_canvas.h"
#include "emulator/scene/emulator_element_registry.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

// The content is 200 * 90 = 18000 px tall in a list 1000 px high, so drag() has 17000 px to scroll
// before it must turn.
constexpr int kRows = 200;
constexpr double kRowHeight = 90;
constexpr double kListX = 60, kListY = 100, kListWidth = 900, kListHeight = 1000;

// CPU time of this thread: what a frame costs, whatever else the machine does.
double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time of one call, waits included; threadMs() read before and after the same call gives the
// CPU share.
double msOf(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's frames keep their order. v must not be empty. For 240
// frames, p = 0.5 picks index 120 and p = 0.95 index 228; the min keeps p = 1 on the last element.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}


// Lengths become strings with six decimals, such as "60.000000px". Keys in extra are written last
// and win over the four set here.
Json style(double left, double top, double width, double height, Json extra = Json::object()) {
  Json s = {{"left", std::to_string(left) + "px"},
            {"top", std::to_string(top) + "px"},
            {"width", std::to_string(width) + "px"},
            {"height", std::to_string(height) + "px"}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Both states are stored as given: nothing is copied from s0 into s1, so a caller wanting the same
// geometry in both has to pass it twice.
Json control(const std::string& id, const std::string& type, Json s0, Json s1) {
  return Json{{"id", id}, {"type", type}, {"states", {{"0", std::move(s0)}, {"1", std::move(s1)}}},
              {"attributes", {{"Type Feedback", "Local"}}}};
}

Json rowsPage() {
  Json elements = Json::array();
  for (int i = 0; i < kRows; ++i) {
    // Controls are 70 px high in a 90 px row, leaving 10 px above and below: row 1 spans 90 to 180
    // and its buttons 100 to 170.
    const double top = i * kRowHeight + 10;
    const std::string n = std::to_string(i);
    Json text = {{"text-color", "#e0e0e0"}, {"font-family", "Tahoma"}, {"font-size", "18px"}};
    Json label = style(20, top, 260, 70, text);
    label["text"] = "Zone " + n;
    elements.push_back(control("label" + n, "motion", label, label));
    // The buttons start at x = 300 and 450 and are 130 wide, which leaves 20 px between them.
    for (int b = 0; b < 2; ++b) {
      Json s0 = style(300 + b * 150, top, 130, 70,
                      {{"background-color", "#2d3440"}, {"border-width", "2px"}, {"border-color", "#90a4ae"},
                       {"border-radius", "10px"}, {"text", b ? "Off" : "On"}, {"text-color", "#ffffff"},
                       {"font-family", "Tahoma"}, {"font-size", "16px"}});
      Json s1 = s0;
      s1["background-color"] = "#f5a623";
      elements.push_back(control("button" + n + "-" + std::to_string(b), "button", s0, s1));
    }
    Json track = style(620, top + 20, 240, 30,
                       {{"background-color", "#37474f"}, {"border-radius", "15px"}, {"slider-touch-size", "24px"}});
    Json slider = control("slider" + n, "slider", track, {{"background-color", "#4fc3f7"}, {"border-radius", "15px"}});
    // 7 and 100 share no factor, so the values differ across 100 consecutive rows before
    // repeating; row 15 gets 105 % 100 = 5.
    slider["attributes"]["Value"] = std::to_string((i * 7) % 100);
    elements.push_back(slider);
  }
  return Json{{"id", "rows"},        {"is_subpage", true}, {"width", kListWidth}, {"height", kRows * kRowHeight},
              {"background_color", "#1b1f27"}, {"elements", elements}};
}

Json document() {
  Json list = control("list", "scrolling",
                      style(kListX, kListY, kListWidth, kListHeight,
                            {{"background-color", "#263238"}, {"border-width", "2px"}, {"border-color", "#90a4ae"}}),
                      Json::object());
  // Replaces the whole attributes object, including the "Type Feedback" entry control() put there.
  // "rows" must match the id rowsPage() gives its page.
  list["attributes"] = {{"SubPage Show", "rows"}};
  Json title = control("title", "motion",
                       style(60, 20, 900, 60, {{"text", "Rooms"}, {"text-color", "#ffffff"}, {"font-size", "32px"}}),
                       Json::object());
  Json side = control("side", "button",
                      style(1000, 100, 800, 1000, {{"background-color", "#37474f"}, {"border-radius", "20px"}}),
                      Json::object());
  Json page = {{"id", "p"}, {"background_color", "#101010"}, {"elements", Json::array({title, list, side})}};
  return Json{{"global_width", 1920}, {"global_height", 1200}, {"start_page", "p"}, {"pages", Json::array({page, rowsPage()})}};
}

// Blocks for events between checks of done(), so something must keep waking the default context
// until it holds. The second loop then dispatches what is already ready, without waiting, so that
// this work does not land in the next timed frame.
void runLoopUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct DragFigures {
  std::vector<double> frames;
  std::vector<double> cpuFrames;
  double damagedShare = 0;  // of the screen, largest frame
};

// A finger on the list moving `step` device pixels per frame for `frames`
// frames, turning back at either end of the list so that every frame moves it.
DragFigures drag(EmulatorCanvas& canvas, double step, int frames) {
  DragFigures figures;
  // x = 160 is 100 px into the list, over the labels (20 to 280), so the finger lands on neither a
  // button nor a slider. It travels between y = 150 and 1050.
  const double x = kListX + 100, top = kListY + 50, bottom = kListY + kListHeight - 50;
  const double range = kRows * kRowHeight - kListHeight;
  // Static, so the direction carries over from one drag() to the next: a timed run goes on the way
  // its warm-up was heading.
  static double direction = -1;  // the finger moves up: the list scrolls on
  auto position = [&] { return canvas.scrollPosition("emu-p-1").value_or(std::pair<double, double>{0, 0}).second; };
  double y = direction < 0 ? bottom : top;
  canvas.pointerDown(1, x, y, EmulatorCanvas::PointerKind::touch, 0);
  for (int i = 0; i < frames; ++i) {
    const double at = position();
    // Tested before moving: at 16960 with a step of 60, 17020 would pass the range of 17000, so
    // the direction flips first. A frame spent against the end would move nothing and lower the
    // figures.
    const bool turn = (direction < 0 && at + step > range) || (direction > 0 && at - step < 0);
    if (turn) direction = -direction;
    // One stroke has 900 px: at 60 px per frame that is 15 moves, and the 16th would leave the
    // band and starts a new stroke. The landing side is chosen after any flip, and the step below
    // still applies in the same frame.
    if (turn || y + direction * step < top || y + direction * step > bottom) {
      // Lift and land again at the far side of the list, as a finger does.
      canvas.pointerUp(1);
      y = direction < 0 ? bottom : top;
      canvas.pointerDown(1, x, y, EmulatorCanvas::PointerKind::touch, 0);
    }
    y += direction * step;
    canvas.pointerMove(1, x, y);
    // Only renderFrame() is timed; the cost of the pointer calls above stays out of both figures.
    const double cpuStart = threadMs();
    figures.frames.push_back(msOf([&] { canvas.renderFrame(); }));
    figures.cpuFrames.push_back(threadMs() - cpuStart);
    // Adds up the rectangles of the frame just rendered; where they overlap, the shared area
    // counts more than once.
    double area = 0;
    for (const auto& r : canvas.lastDamage()) area += static_cast<double>(r.width) * r.height;
    figures.damagedShare = std::max(figures.damagedShare, area / (1920.0 * 1200.0));
  }
  // Ends the stroke so that the next drag() can press pointer 1 again.
  canvas.pointerUp(1);
  return figures;
}

}  // namespace

int main() {
  const auto unit = bench::blitUnit();
  // The drag is timed in wall time and CPU time: each against its own unit.
  const double blit = unit.wallMs, blitCpu = unit.cpuMs;
  std::printf("full-screen OVER blit:                        %7.2f ms (%s)\n", blit,
              unit.fromRun ? "this run's unit" : "measured here");

  Json doc = document();
  EmulatorElementRegistry registry;
  // The callbacks do nothing and the coroutines finish at once, so no outside work mixes with the
  // frame times.
  ActionRunner runner(
      doc, registry, nullptr, [] {}, [](std::string, bool) -> Task<void> { co_return; },
      [](std::string) -> Task<void> { co_return; }, [](std::string) {});
  EmulatorCanvas canvas(doc, runner, nullptr, nullptr);
  canvas.setViewport(1920, 1200);
  // This frame comes before the wait and is not timed; the "first paint" below is the first frame
  // rendered once currentPage() has a value.
  canvas.renderFrame();
  runLoopUntil([&] { return canvas.currentPage().has_value(); });
  const double first = msOf([&] { canvas.renderFrame(); });
  std::printf("first paint of the page with the list:       %7.2f ms  (%.1f x blit)\n", first, first / blit);

  // No input or loop turn comes between this and the previous frame, which makes it the floor to
  // read the drag frames against.
  const double still = msOf([&] { canvas.renderFrame(); });
  std::printf("frame with nothing changed:                  %7.2f ms\n", still);

  // Scroll position carries over between steps. If the list follows the finger one to one, 270
  // frames each at 6 and 24 px reach 8100 px, and the 60 px run then meets the end and turns.
  for (double step : {6.0, 24.0, 60.0}) {
    drag(canvas, step, 30);  // warm: the rows met once have pictures
    DragFigures f = drag(canvas, step, 240);
    const double median = percentile(f.frames, 0.5), p95 = percentile(f.frames, 0.95);
    const double cpu = percentile(f.cpuFrames, 0.5), cpu95 = percentile(f.cpuFrames, 0.95);
    std::printf("drag at %4.0f px/frame: wall median %5.2f ms (%.2f x blit, goal <= 3), 95th %5.2f ms (%.2f x blit); "
                "CPU median %5.2f ms (%.2f x blit), 95th %5.2f ms; damage <= %.0f%% of the screen\n",
                step, median, median / blit, p95, p95 / blit, cpu, cpu / blitCpu, cpu95, f.damagedShare * 100);
  }
  std::printf("painted pictures kept: %.1f MiB\n", canvas.pictures().bytes() / 1048576.0);
  // The goal is only printed; missing it does not change the exit status.
  return 0;
}
